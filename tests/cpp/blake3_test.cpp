/*
 * Holds the BLAKE3 code to fixed digests and then to itself. A generated input of a given length
 * is hashed in plain, keyed and key-derivation mode, and the result is compared as hex text with a
 * table row. The later tests need no table: they compare one way of computing an output with
 * another, such as a seek against a full read, or many small updates against a single call. Those
 * comparisons show only agreement, so they lean on the table tests for correctness. Random piece
 * sizes come from a fixed seed, which makes a failure repeatable.
 */
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/hex.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The published test-vector scheme: input byte i is i % 251; keyed mode uses
// the 32-byte key below, key derivation the context below. Expected digests
// were produced by the reference implementation (b3sum and the blake3 Python
// package).
constexpr char kKey[] = "whats the Elvish word for friend";
// The context selects the derivation domain and the input serves as key material, so changing one
// character here would invalidate the whole derived column in both tables.
constexpr char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Because 251 is prime, the pattern does not line up with 64-byte blocks or 1024-byte chunks. The
// second chunk starts with 1024 % 251 = 20 instead of 0, so chunks that were swapped or hashed
// twice would alter the digest.
std::string vector_input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

Blake3Key test_key() {
  Blake3Key k;
  // The text is exactly 32 characters long. The array also holds a terminating zero, which the
  // fixed count of 32 leaves out of the key.
  std::copy(kKey, kKey + 32, k.begin());
  return k;
}

// One row ties an input length to its expected output in the three modes. Both tables share the
// type: a digest row holds 64 hex digits per mode, an extendable-output row 262. The pointers
// refer to string literals, so rows own nothing and may be copied freely.
struct Vector {
  // Number of bytes to request from vector_input; the input itself is not stored.
  size_t len;
  // Lowercase hex. The tests compare it with a std::string, so the characters are compared and not
  // the pointers, and the encoder has to produce lowercase as well.
  const char* hash;
  const char* keyed;
  const char* derived;
};

// Lengths cluster around multiples of the 1024-byte chunk, where the shape of the tree changes:
// 1024 is still a single chunk, while 1025 is the first length here that needs a parent node.
// 31744 is 31 chunks, which split into subtrees of 16, 8, 4, 2 and 1, so many unmerged subtrees
// remain at the end. 102400 is 100 chunks, or 64 + 32 + 4.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
     "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d024",
     "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c34"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205",
     "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1d",
     "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a15"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f",
     "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539",
     "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a",
     "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fc",
     "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae2237"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
     "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa511",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
     "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

// 131 bytes of extendable output (two whole output blocks and a partial one).
const Vector kXofVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09f"
     "cd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459"
     "cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f"
     "107153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7"
     "dc18c1d41144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f"
     "13bddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d49"
     "98e41021fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d"
     "1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329"
     "886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428"
     "eb3fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b4154986d4fb202a3f331a"
     "3fb6cf349a3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f3ba9a88e1d08d0dd4cea11",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f5"
     "35361caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a"
     "59d2173c3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0c76551"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8"
     "fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086b"
     "b22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4f49c864a"
     "cb7adafe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f24ce61c5a5346eb5"
     "19520d38ecc43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d09d1a4a8f57b8227778e2de",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8"
     "eccdef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d56853265a34330b4766f"
     "8e75edd1f4a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8ce5bad"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e"
     "52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cd"
     "c98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a55297"
     "0843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d54085d9cf5d21ca6130"
     "71551b25d52e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf82636cff4542540a7738d5b930",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab"
     "6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa"
     "13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751e7f3ad"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b"
     "9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78"
     "b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983aef045c2fa"
     "8290934b0866b615f585149587dda2299039965328835a2b18f1d63b7e300fc76ff260b571839fe44876a4ea"
     "e66cbac8c67694411ed7e09df51068a22c6e67d6d3dd2cca8ff12e3275384006c80f4db68023f24eebba57",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf3de026a4"
     "db4e4526225debb93c1237934d71c7340bb5916158cbdafe9ac3225476b6ab57a12357db3abbad7a26c6e662"
     "90e44034fb08a20a8d0ec264f309994d2810c49cfba6989d7abb095897459f5425adb48aba07c5fb3c83c0"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816"
     "941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f6913"
     "1c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbca3ba241b"
     "b18760f207710b751846faaeb9dff8262710999a59b2aa1aca298a032d94eacfadf1aa192418eb54808db23b"
     "56e34213266aa08499a16b354f018fc4967d05f8b9d2ad87a7278337be9693fc638a3bfdbe314574ee6fc4",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48df2879f4a"
     "0a3ed40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf7732f0b7e286ff8acd"
     "dc4cb1e23b87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90a7926924d2763778be8560"},
};
// Taking a span lets the same helper serve both the fixed-size digests and the 131-byte output
// vectors.
std::string hex_of(std::span<const uint8_t> bytes) { return hex_encode(ByteView(bytes)); }

TEST(Blake3, matches_reference_vectors_in_all_three_modes) {
  for (const auto& v : kVectors) {
    // Adds the input length to any failure message below, since the expectations themselves do not
    // name the row.
    SCOPED_TRACE(v.len);
    std::string input = vector_input(v.len);
    // All three modes get the same input, so a row where only one column fails points to that
    // mode's key or flags, while a row failing in all of them points to the shared tree code.
    EXPECT_EQ(hex_of(blake3(input)), v.hash);
    EXPECT_EQ(hex_of(blake3_keyed(test_key(), input)), v.keyed);
    EXPECT_EQ(hex_of(blake3_derive_key(kContext, input)), v.derived);
  }
}

TEST(Blake3, extendable_output_matches_reference_beyond_one_block) {
  for (const auto& v : kXofVectors) {
    SCOPED_TRACE(v.len);
    std::string input = vector_input(v.len);
    // The size of this buffer decides how much output is produced: 131 = 2 * 64 + 3 bytes, or 262
    // hex digits. It is reused for the three modes, so bytes that a later finalize failed to
    // overwrite would still hold the previous mode's output and break the comparison.
    std::vector<uint8_t> out(131);
    blake3_xof(input, out);
    EXPECT_EQ(hex_of(out), v.hash);
    // Keyed and derived output go through the incremental hasher, while the plain case above uses
    // the one-shot function, so both routes to long output are covered.
    Blake3Hasher keyed = Blake3Hasher::keyed(test_key());
    keyed.update(input);
    keyed.finalize(out);
    EXPECT_EQ(hex_of(out), v.keyed);
    Blake3Hasher derived = Blake3Hasher::derive_key(kContext);
    derived.update(input);
    derived.finalize(out);
    EXPECT_EQ(hex_of(out), v.derived);
  }
}

TEST(Blake3, seeking_the_output_gives_the_same_bytes_as_reading_through) {
  // 5121 bytes make five whole chunks and one more byte, so the root is a parent node and not a
  // lone chunk.
  std::string input = vector_input(5121);
  Blake3Hasher h;
  h.update(input);
  // 300 bytes span four whole 64-byte output blocks and 44 bytes of a fifth.
  std::vector<uint8_t> whole(300);
  h.finalize(whole);
  // Offsets 63, 64 and 65 sit on either side of a block edge, where a mistake in the block number
  // or in the start within the block would show. Offset 130, for example, is byte 2 of the third
  // block.
  for (uint64_t offset : {0u, 1u, 63u, 64u, 65u, 130u, 200u}) {
    // Each part runs from its offset to byte 300, so every one of them also crosses into later
    // blocks and ends in the partial one.
    std::vector<uint8_t> part(300 - offset);
    // The same hasher is finalized again for each offset, which works only if producing output
    // leaves its state as it was.
    h.finalize_seek(offset, part);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset)) << offset;
  }
  // The first 32 bytes of the extendable output are the digest.
  Blake3Digest d = h.finalize();
  EXPECT_TRUE(std::equal(d.begin(), d.end(), whole.begin()));
}

// Splitting the input at arbitrary points must not change the tree: this
// catches faults in the lazy merging of chunk chaining values and in the
// batch path for whole chunks.
TEST(Blake3, streaming_in_random_pieces_equals_one_shot) {
  // The generator is shared by all lengths and caps, so removing or reordering a case changes the
  // piece sizes of those that follow.
  std::mt19937_64 rng(42);
  // The list covers empty input, the edge of a 64-byte block, chunk edges and long runs. 300000 is
  // 292 whole chunks plus 992 bytes, so it ends inside a chunk.
  for (size_t len : {0u, 1u, 64u, 65u, 1024u, 1025u, 4096u, 4097u, 5 * 1024u + 1, 16384u, 31744u,
                     102400u, 300000u}) {
    std::string input = vector_input(len);
    // The one-shot result is the yardstick here. Most of these lengths also appear in kVectors,
    // which pins them to known digests; 64, 65 and 300000 do not.
    Blake3Digest expected = blake3(input);
    // Each cap stresses a different path: 1 feeds single bytes, 63 cannot fill a block in one
    // call, 3000 mixes partial and whole chunks, and 70000 can deliver up to 68 whole chunks at
    // once.
    for (size_t max_piece : {1u, 63u, 1024u, 3000u, 9000u, 70000u}) {
      // Single-byte updates are skipped for the three longest inputs to limit the number of calls;
      // 16384 is the longest that still gets them.
      if (max_piece == 1 && len > 20000) continue;
      Blake3Hasher h;
      size_t pos = 0;
      while (pos < len) {
        // A piece is at least 1 byte, so the loop advances each time, and the minimum keeps the
        // last piece inside the input. With length 0 the loop body does not run, and a hasher that
        // saw no update is finalized.
        size_t piece = std::min<size_t>(len - pos, 1 + rng() % max_piece);
        // Slicing a string_view avoids copying each piece, which substr on the std::string would
        // do.
        h.update(std::string_view(input).substr(pos, piece));
        pos += piece;
      }
      EXPECT_EQ(h.finalize(), expected) << len << " " << max_piece;
    }
  }
}

TEST(Blake3, finalize_leaves_the_hasher_usable_and_reset_forgets_input) {
  std::string input = vector_input(3000);
  Blake3Hasher h = Blake3Hasher::keyed(test_key());
  // 1000 bytes stop short of the first 1024-byte chunk. The finalize that follows must therefore
  // work out a root from the open chunk without closing it, or the remaining 2000 bytes would land
  // in the wrong place.
  h.update(std::string_view(input).substr(0, 1000));
  (void)h.finalize();
  h.update(std::string_view(input).substr(1000));
  // Equality with the one-shot digest of all 3000 bytes shows that the early finalize left no
  // trace.
  EXPECT_EQ(h.finalize(), blake3_keyed(test_key(), input));
  // Reset drops the input but keeps the mode and key: the next digest is again compared with the
  // keyed one, which a hasher fallen back to plain mode would not match.
  h.reset();
  h.update(input);
  EXPECT_EQ(h.finalize(), blake3_keyed(test_key(), input));
  // A copy carries its own state. Feeding it one more byte must not reach the original, whose
  // digest is checked again below.
  Blake3Hasher copy = h;
  copy.update("x");
  EXPECT_EQ(h.finalize(), blake3_keyed(test_key(), input));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
