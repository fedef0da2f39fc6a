// Error texts of the node property pages object, its builder and its reader,
// grouped by the StorageError kind that carries them. Corrupted errors use
// kNodePropertyLocation as their location. Placeholders are filled in order
// with fill().
#pragma once

#include <string_view>

namespace tavrin {

// Keeps failure wording in one place as compile-time constants. A text with {} is a template, so
// the number and order of its placeholders must agree with the arguments at the point of use;
// limits.cpp, for example, passes the variable name and then the parse error. Some limits and
// variable names are written out inside the texts, so a change to a constant in limits.h may need
// the same change here.
inline constexpr std::string_view kNodePropertyLocation = "<node-property-pages>";

namespace npp_msg {

// ---- limits (Precondition) ----
inline constexpr std::string_view kEnvNotUtf8 = "{} is not valid UTF-8";
inline constexpr std::string_view kEnvNotInteger = "{} must be an exact integer: {}";
// 64 KiB is kMinNodePropertySortMemoryBytes spelled out by hand; the two must change together.
inline constexpr std::string_view kSortMemoryTooSmall =
    "node property sort memory must be at least 64 KiB";
inline constexpr std::string_view kLimitsZero = "node property page limits must all be non-zero";
inline constexpr std::string_view kTargetAboveCeiling =
    "node property page target exceeds its decoded-page ceiling";
inline constexpr std::string_view kValueCeilingOverflows =
    "node property value page ceiling overflows";
// A page with one value takes 16 + 32 bytes besides the value, so a value ceiling of 100 needs a
// page ceiling of at least 148; 147 gives this error.
inline constexpr std::string_view kPageCannotHoldValue =
    "node property decoded-page ceiling cannot hold one maximum-sized value";
// A cell stores value_len in four bytes, so 4,294,967,295 is the highest ceiling. The page ceiling
// is compared first: 5,000,000,000 with the default page ceiling reports kPageCannotHoldValue, and
// this text appears only once that ceiling is raised too.
inline constexpr std::string_view kValueCeilingAboveU32 =
    "node property value ceiling exceeds the u32 wire limit";
// A catalog entry stores name_len in two bytes: 65,535 passes and 65,536 fails.
inline constexpr std::string_view kNameCeilingAboveU16 =
    "node property name ceiling exceeds the u16 wire limit";

// ---- value encoding (Precondition unless noted) ----
inline constexpr std::string_view kValueDepth = "node property Value depth exceeds {}";
inline constexpr std::string_view kValueElementsU64 =
    "node property Value elements exceed u64";  // Invariant
inline constexpr std::string_view kValueElements = "node property Value elements exceed {}";
inline constexpr std::string_view kLengthExceedsU32 = "{} length exceeds u32";
// This and the next few constants are noun phrases, not whole messages. Put into
// kLengthExceedsU32, this one gives "node property String length exceeds u32".
inline constexpr std::string_view kU32String = "node property String";
inline constexpr std::string_view kU32Bytes = "node property Bytes";
inline constexpr std::string_view kU32Vector = "node property vector";
inline constexpr std::string_view kU32Int8Vector = "node property int8 vector";
inline constexpr std::string_view kU32List = "node property List";
inline constexpr std::string_view kU32Map = "node property Map";
inline constexpr std::string_view kU32MapKey = "node property Map key";
inline constexpr std::string_view kWireLength = "node property Value wire length exceeds usize";
inline constexpr std::string_view kListWireLength = "List wire length exceeds usize";
inline constexpr std::string_view kMapWireLength = "Map wire length exceeds usize";
// The needed size comes first and the ceiling second: a 1,500-byte key under a ceiling of 1,024
// reads "requires 1500 bytes, above 1024".
inline constexpr std::string_view kMapKeyTooLong =
    "node property Map key requires {} bytes, above {}";
inline constexpr std::string_view kValueTooLarge = "encoded node property value exceeds {} bytes";
// A string value or map key that is not UTF-8 would make an object its own
// reader rejects; the builder refuses it as a limit.
inline constexpr std::string_view kStringNotUtf8Input = "node property String is not UTF-8: {}";
// kDecodeMapKeyUtf8 covers the same condition on the read side. They stay apart because the error
// kind differs: bad input from the caller is Precondition here, while bad stored bytes are
// Corrupted there.
inline constexpr std::string_view kMapKeyNotUtf8Input = "node property Map key is not UTF-8: {}";
inline constexpr std::string_view kStreamedU64 =
    "streamed node property Value exceeds u64";  // Invariant

// ---- intake and sort ----
// Precondition.
inline constexpr std::string_view kRowsNotSorted =
    "node property rows must be strictly NodeId-sorted";
// Strict order also refuses repeats, so ordinals 4, 4 fail just as 4, 3 do. The cells of a
// property must ascend by NodeId and by ordinal at once, which needs rows that are in both orders.
inline constexpr std::string_view kOrdinalsNotAscending =
    "node property ordinals must be strictly ascending";
// The range starts at 1, so an empty name is refused. With the default ceiling a name of 1,025
// bytes reads "requires 1025 bytes; allowed range is 1..=1024".
inline constexpr std::string_view kNameLength =
    "node property name requires {} bytes; allowed range is 1..={}";
// Twice the cell must fit the budget. At the minimum budget of 65,536 a cell may retain 32,768
// bytes; one of 40,000 would need 80,000.
inline constexpr std::string_view kCellTooLarge =
    "one node property cell requires {} retained sort bytes; the two-way merge needs twice that "
    "within TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES={}";
// Invariant.
inline constexpr std::string_view kNodeCountU64 = "node property node count exceeds u64";
inline constexpr std::string_view kCellCountU64 = "node property cell count exceeds u64";
inline constexpr std::string_view kSortMemoryUsize = "node property sort memory exceeds usize";
inline constexpr std::string_view kRunCountU64 = "node property run count exceeds u64";
inline constexpr std::string_view kValueExtentU64 = "node property value extent exceeds u64";
// The bytes written come first and the measured size second. Swapped arguments would still read
// well but point to the wrong side.
inline constexpr std::string_view kStreamedMismatch =
    "streamed node property Value wrote {} bytes, measured {}";
inline constexpr std::string_view kEncodedCells =
    "node property cells encoded ahead do not match the row";
inline constexpr std::string_view kSpoolPosition =
    "node property value spool position disagrees with its extent";
inline constexpr std::string_view kNameU32 = "node property name exceeds u32";
inline constexpr std::string_view kSpoolLength = "node property spool length {} != file length {}";
inline constexpr std::string_view kMergeLost = "node property merge lost scratch records";
// Corrupted.
inline constexpr std::string_view kScratchFlags = "node property scratch record flags invalid";
// Scratch records that read back wrong are Corrupted, since the stored bytes are in doubt; the
// count and length mismatches above are Invariant, since the builder's own accounting is.
inline constexpr std::string_view kScratchCrc = "node property scratch record CRC mismatch";
// Io.
inline constexpr std::string_view kSpoolU64 = "node property spool exceeds u64";

// ---- assembly ----
// Precondition.
inline constexpr std::string_view kCatalogProperties =
    "node property catalog exceeds TAVRIN_NODE_PROPERTY_MAX_PROPERTIES={}";
inline constexpr std::string_view kOnePageTooLarge =
    "one node property page requires {} bytes, above TAVRIN_NODE_PROPERTY_MAX_PAGE_BYTES={}";
// Decoded size is 16 bytes plus 32 and the value length for each cell: values of 10 and 20 bytes
// make 16 + 42 + 52 = 110.
inline constexpr std::string_view kDecodedPageTooLarge =
    "node property page requires {} decoded bytes, above TAVRIN_NODE_PROPERTY_MAX_PAGE_BYTES={}";
// The format keeps stored_len within decoded_len, so a page of 110 decoded bytes may take at most
// 110 stored bytes under either codec.
inline constexpr std::string_view kEncodedPageTooLarge =
    "node property encoded page requires {} bytes, above its {}-byte ceiling";
// An entry costs 92 bytes plus its name, so properties "age" and "name" need 95 + 96 = 191. The
// words "at least" keep the text true for a partial sum.
inline constexpr std::string_view kCatalogTooLarge =
    "node property catalog requires at least {} bytes, above "
    "TAVRIN_NODE_PROPERTY_MAX_CATALOG_BYTES={}";
// Corrupted.
inline constexpr std::string_view kSortedNameNotUtf8 = "sorted property is not UTF-8: {}";
inline constexpr std::string_view kNonNullExtent = "non-null value extent is invalid";
// Kept apart from kExtentBeyondSpool because an end that wrapped past 2^64 would look small and
// slip through a plain comparison with the spool length.
inline constexpr std::string_view kExtentEndOverflows = "node property value extent end overflows";
inline constexpr std::string_view kExtentBeyondSpool =
    "node property value extent exceeds its canonical spool";
inline constexpr std::string_view kCanonicalSpoolGone =
    "node property canonical value spool disappeared";
inline constexpr std::string_view kExtentCrc = "node property canonical value extent CRC mismatch";
// A Null cell has state 0, value_len 0 and no value bytes, so there is nothing for its extent to
// cover.
inline constexpr std::string_view kNullExtent = "Null value extent is invalid";
// Invariant.
inline constexpr std::string_view kPropertyCountU32 = "node property count exceeds u32";
inline constexpr std::string_view kPageLengthUsize = "node property page length exceeds usize";
inline constexpr std::string_view kPageRowsU32 = "node property page rows exceed u32";
inline constexpr std::string_view kEntryCountU64 = "node property entry count exceeds u64";
inline constexpr std::string_view kDecodedPageU64 = "node property decoded page length exceeds u64";
inline constexpr std::string_view kDecodedPageAccounting =
    "node property decoded page accounting mismatch";
inline constexpr std::string_view kZstdInit = "node property page zstd init failed: {}";
inline constexpr std::string_view kZstdFinish = "node property page zstd finish failed: {}";
inline constexpr std::string_view kNoFirstNodeId = "node property page has no first NodeId";
inline constexpr std::string_view kNoLastNodeId = "node property page has no last NodeId";
inline constexpr std::string_view kPageCountU32 = "node property page count exceeds u32";
inline constexpr std::string_view kTotalPageCountU32 = "total node property page count exceeds u32";
// A property without cells gets no catalog entry at all; in an entry both page_count and row_count
// are at least 1.
inline constexpr std::string_view kEmptyProperty =
    "node property catalog cannot contain an empty property";
inline constexpr std::string_view kIndexSpanU64 = "node property index span exceeds u64";
// Spans follow each other in catalog order, 100 bytes a page: if "age" has 3 pages and "name" has
// 2, their index offsets are 0 and 300 and the index is 500 bytes long.
inline constexpr std::string_view kIndexSpanNotContiguous =
    "node property catalog index span is not contiguous";
inline constexpr std::string_view kNoMinNodeId = "node property has no minimum NodeId";
inline constexpr std::string_view kNoMaxNodeId = "node property has no maximum NodeId";
inline constexpr std::string_view kCatalogNameU16 = "node property catalog name exceeds u16";
inline constexpr std::string_view kCatalogLengthU64 = "node property catalog length exceeds u64";
inline constexpr std::string_view kIndexOffsetU64 = "node property index offset exceeds u64";
inline constexpr std::string_view kPayloadOffsetU64 = "node property payload offset exceeds u64";
inline constexpr std::string_view kFooterOffsetU64 = "node property footer offset exceeds u64";
// The length is the footer offset plus 80. With the 191-byte catalog and 500-byte index from the
// examples above and a payload of 1,000, the footer starts at 192 + 191 + 500 + 1000 = 1883 and
// the object has 1,963 bytes.
inline constexpr std::string_view kObjectLengthU64 = "node property object length exceeds u64";

// ---- reader open (Corrupted) ----
inline constexpr std::string_view kSidecarSize =
    "sidecar object size {} differs from manifest size {}";
// The smallest object is a 192-byte header and an 80-byte footer, 272 bytes in all.
inline constexpr std::string_view kObjectTooSmall = "node property object has {} bytes, below {}";
inline constexpr std::string_view kHeaderLength = "node property header length mismatch";
inline constexpr std::string_view kHeaderMagic = "node property header magic mismatch";
// Version and header length are tested before the CRC, so a header in another format version is
// reported as unsupported and not as a checksum failure.
inline constexpr std::string_view kHeaderVersion =
    "unsupported node property header version={} len={}";
inline constexpr std::string_view kHeaderCrc = "node property header CRC mismatch";
// Tested after the CRC, so a header that gets this error has a matching checksum. Flags above the
// known value fall under the same decoding step as the reserved bytes.
inline constexpr std::string_view kHeaderReserved = "node property header reserved bytes non-zero";
inline constexpr std::string_view kUuidMismatch =
    "node property UUID {} does not match expected {}";
inline constexpr std::string_view kPropertyCountCeiling =
    "node property count {} exceeds configured ceiling {}";
inline constexpr std::string_view kCatalogLengthCeiling =
    "node property catalog length {} exceeds configured ceiling {}";
// Each section starts where the one before it ends. For the 1,963-byte example the starts are 192,
// 383, 883 and 1883; a gap of even one byte is invalid.
inline constexpr std::string_view kSectionsNotExact =
    "node property sections are not exact and contiguous";
inline constexpr std::string_view kCatalogEndOverflows = "node property catalog end overflows";
inline constexpr std::string_view kIndexEndOverflows = "node property index end overflows";
inline constexpr std::string_view kPayloadEndOverflows = "node property payload end overflows";
inline constexpr std::string_view kFooterEndOverflows = "node property footer end overflows";
inline constexpr std::string_view kEmptyAccounting =
    "node property empty/non-empty section accounting disagrees";
inline constexpr std::string_view kEmptyRequiredSection =
    "non-empty node property object has an empty required section";
inline constexpr std::string_view kFooterMagic = "node property footer magic/length mismatch";
inline constexpr std::string_view kFooterReserved = "node property footer reserved bytes non-zero";
inline constexpr std::string_view kFooterCrc = "node property footer CRC mismatch";
// One text covers the UUID, checksums, digest, object length and counts, so it does not tell which
// of them differed.
inline constexpr std::string_view kFooterBinding =
    "node property footer does not bind the header and object";
inline constexpr std::string_view kCatalogRangeOverflows = "node property catalog range overflows";
inline constexpr std::string_view kCatalogChecksum = "node property catalog checksum mismatch";
inline constexpr std::string_view kCatalogCursor = "node property catalog cursor exceeds usize";
// The 92 fixed bytes are needed before name_len can be used. With 91 bytes left this error
// applies; with 100 left and a 10-byte name the fixed part fits but the name does not, which is
// kCatalogNameTruncated.
inline constexpr std::string_view kCatalogEntryTruncated = "node property catalog entry truncated";
inline constexpr std::string_view kCatalogReserved = "node property catalog reserved bytes invalid";
inline constexpr std::string_view kCatalogNameTruncated = "node property catalog name truncated";
inline constexpr std::string_view kCatalogNameNotUtf8 = "node property name is not UTF-8: {}";
inline constexpr std::string_view kCatalogNameLength =
    "node property catalog name has invalid {}-byte length";
// Names compare bytewise and must strictly ascend: "Z" comes before "a", "age" before "agent", and
// a repeated name is invalid.
inline constexpr std::string_view kCatalogOrder =
    "node property catalog order, identity, or range is invalid";
inline constexpr std::string_view kCatalogIndexEnd = "node property catalog index end overflows";
inline constexpr std::string_view kCatalogIndexSpan =
    "node property catalog index span exceeds index section";
inline constexpr std::string_view kCatalogPageCount = "node property catalog page count overflows";
inline constexpr std::string_view kCatalogEntryCount =
    "node property catalog entry count overflows";
// The entries must add up to the header: pages to page_count, cells to cell_count. Bytes left
// after the last entry are an error as well.
inline constexpr std::string_view kCatalogTotals =
    "node property catalog totals or trailing bytes are invalid";

// ---- page reads (Corrupted unless noted) ----
inline constexpr std::string_view kIndexQueryBytes =  // Precondition
    "property '{}' needs {} page-index bytes, above TAVRIN_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES={}";
inline constexpr std::string_view kPageIndexRangeOverflows =
    "node property page-index range overflows";
inline constexpr std::string_view kPageIndexRangeBeyond =
    "node property page-index range exceeds index section";
// index_offset counts from the start of the index section, so index_start is added for a read: 383
// + 300 = 683 for "name" in the example.
inline constexpr std::string_view kAbsoluteIndexOffset =
    "node property absolute index offset overflows";
// The checksums in a catalog entry cover that property's page entries alone, so one property can
// be verified without fetching the rest of the index.
inline constexpr std::string_view kPageIndexChecksum =
    "node property page index for '{}' failed checksum";
inline constexpr std::string_view kPageIndexFlags = "node property page-index flags invalid";
inline constexpr std::string_view kIndexRows =
    "node property '{}' index has {} rows, catalog says {}";
inline constexpr std::string_view kCatalogRangePages =
    "node property '{}' catalog range disagrees with its pages";
inline constexpr std::string_view kPagePayloadEnd = "node property page payload end overflows";
inline constexpr std::string_view kPageEntryInvalid =
    "node property page index entry {} is invalid";
inline constexpr std::string_view kPreviousPayloadEnd =
    "node property previous payload end overflows";
// A page's payload must start where the previous one ends: after offset 0 and stored_len 400, only
// 400 is valid, neither 399 nor 401.
inline constexpr std::string_view kPagesOverlap =
    "node property page ranges overlap or payload is not contiguous";
inline constexpr std::string_view kAbsolutePayloadOffset =
    "node property absolute payload offset overflows";
inline constexpr std::string_view kPayloadRangeOverflows = "node property payload range overflows";
// The CRC-32 covers just the stored bytes, but the XXH3 also takes in the object UUID and both
// ordinals. A page that belongs to another object or position therefore fails the XXH3 even when
// its CRC matches.
inline constexpr std::string_view kPageChecksum = "node property payload page checksum mismatch";
inline constexpr std::string_view kPageZstdInit = "node property zstd page init failed: {}";
inline constexpr std::string_view kPageZstdDecode = "node property zstd page decode failed: {}";
inline constexpr std::string_view kPageDecodedLength =
    "node property page decoded to {} bytes, expected {}";
inline constexpr std::string_view kPageHeader = "node property decoded page header is invalid";
inline constexpr std::string_view kPageRowCount =
    "node property decoded page row count disagrees with index";
inline constexpr std::string_view kRowCursor = "node property page row cursor overflows";
inline constexpr std::string_view kRowTruncated = "node property page row is truncated";
inline constexpr std::string_view kRowFlags = "node property page row flags are invalid";
// State and length must agree: state 0 with a value_len of 5 is invalid.
inline constexpr std::string_view kRowValueLength =
    "node property page row value length/state is invalid";
inline constexpr std::string_view kRowValueTruncated = "node property page value is truncated";
inline constexpr std::string_view kRowsNotStrictlySorted =
    "node property page rows are not strictly sorted";
// The cells must use up the page exactly. In the 110-byte page above the cursor goes from 16 to 58
// to 110, and a further byte would be trailing.
inline constexpr std::string_view kPageBoundary =
    "node property page boundary or trailing-byte mismatch";
inline constexpr std::string_view kSourceBufferCount =
    "node property range source returned {} buffers for {} ranges";

// ---- value decoding (Corrupted) ----
inline constexpr std::string_view kDecodeLength =
    "node property encoded Value has an invalid length";
inline constexpr std::string_view kDecodeTrailing = "node property Value has trailing bytes";
// Null already has its own cell state, so accepting it as a value too would give one cell two
// encodings. Nested Nulls are not meant here.
inline constexpr std::string_view kDecodeTopNull =
    "top-level Null must use the explicit property-cell state";
inline constexpr std::string_view kDecodeDepth = "node property Value depth exceeds {}";
inline constexpr std::string_view kDecodeElementOverflow =
    "node property Value element count overflows";
inline constexpr std::string_view kDecodeElements = "node property Value elements exceed {}";
inline constexpr std::string_view kDecodeBool = "node property Bool has a non-canonical byte";
inline constexpr std::string_view kDecodeStringUtf8 = "node property String is not UTF-8: {}";
inline constexpr std::string_view kDecodeMapKeyCeiling =
    "node property Map key exceeds configured name ceiling";
inline constexpr std::string_view kDecodeMapKeyUtf8 = "node property Map key is not UTF-8: {}";
// Strict order also rules out duplicate keys: "a", "a" fails like "b", "a".
inline constexpr std::string_view kDecodeMapKeyOrder =
    "node property Map keys are not strictly sorted";
inline constexpr std::string_view kDecodeUnknownTag = "node property Value has unknown tag {}";
inline constexpr std::string_view kDecodeCollection =
    "node property Value collection exceeds {} elements";
inline constexpr std::string_view kDecodeTruncated = "node property Value is truncated";
inline constexpr std::string_view kDecodeCursor = "node property Value cursor overflows";

// ---- projection and scrub ----
// Invariant.
inline constexpr std::string_view kNodeIdColumn = "node_id column missing";
inline constexpr std::string_view kTombstoneColumn = "tombstone column missing";
inline constexpr std::string_view kLsnColumn = "lsn column missing";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version column missing";
inline constexpr std::string_view kNodeIdLength = "node_id row length != 16";
inline constexpr std::string_view kProbeBytes = "node property probe bytes exceed u64";
inline constexpr std::string_view kUnrequestedNodeId =
    "node property page returned an unrequested NodeId";
// An ordinal is the row's position in the SST, so one NodeId must have the same ordinal under each
// property; 7 under "age" and 9 under "name" cannot be one row.
inline constexpr std::string_view kOrdinalDiffers =
    "node property ordinal differs across projected properties";
inline constexpr std::string_view kSlotGone = "node property projection slot disappeared";
inline constexpr std::string_view kDuplicateCell =
    "node property page contains duplicate NodeId/property rows";
inline constexpr std::string_view kOrdinalU64 = "node property ordinal exceeds u64";
inline constexpr std::string_view kScrubRows =
    "node property projection scrub did not decode every row";
inline constexpr std::string_view kScrubPages = "node property scrub page count overflows";
inline constexpr std::string_view kScrubBytes = "node property scrub bytes overflow";
// Precondition.
inline constexpr std::string_view kBatchRows =
    "node property batch has {} rows, above TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS={}";
inline constexpr std::string_view kProjectionNames =
    "node property projection has {} names, above {}";
// The placeholder takes the length alone, so an empty name reads "invalid 0-byte length".
inline constexpr std::string_view kProjectionNameLength =
    "node property projection name has invalid {}-byte length";

}  // namespace npp_msg
}  // namespace tavrin
