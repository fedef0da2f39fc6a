/*
 * Sends finished objects to the object store. upload_sst_artifact picks the route by where the
 * bytes are; in-memory chunks go to upload_bytes, which makes one request or cuts them into parts
 * sent by concurrent tasks. The tasks share one multipart upload owned by a guard, so all of them
 * are awaited before that upload is completed or aborted.
 */
#include "storage/flush/uploads.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

namespace tavrin {

uint64_t UploadSource::length() const {
  if (const auto* m = std::get_if<Memory>(&source)) {
    uint64_t n = 0;
    for (const auto& c : m->chunks) n += c.size();
    return n;
  }
  return std::get<SpooledObject>(source).length;
}

namespace {

// The parts of `chunks`, each exactly kUploadPartBytes but the last; slices
// share the chunks' memory, and a part spanning several chunks is the only
// copy made.
std::vector<SharedBytes> cut_parts(const std::vector<SharedBytes>& chunks, uint64_t total) {
  // With chunks of 3, 4 and 6 MiB, the first part joins 3 and 2 MiB, the second joins the
  // remaining 2 with 3 from the last chunk, and the final 3 MiB form a short part.
  std::vector<SharedBytes> parts;
  parts.reserve(total / kUploadPartBytes + 1);
  std::vector<uint8_t> assembling;
  for (const auto& chunk : chunks) {
    size_t at = 0;
    while (at < chunk.size()) {
      // Slicing is allowed only while nothing is being assembled; otherwise the slice would
      // overtake earlier bytes still waiting in the buffer.
      if (assembling.empty()) {
        const size_t left = chunk.size() - at;
        if (left >= kUploadPartBytes) {
          parts.push_back(chunk.slice(at, at + kUploadPartBytes));
          at += kUploadPartBytes;
          continue;
        }
      }
      const size_t want = kUploadPartBytes - assembling.size();
      const size_t n = std::min(want, chunk.size() - at);
      assembling.insert(assembling.end(), chunk.data() + at, chunk.data() + at + n);
      at += n;
      if (assembling.size() == kUploadPartBytes) {
        parts.push_back(SharedBytes::from_vector(std::move(assembling)));
        assembling = {};
      }
    }
  }
  if (!assembling.empty()) parts.push_back(SharedBytes::from_vector(std::move(assembling)));
  return parts;
}

}  // namespace

StorageResult<void> upload_bytes(ObjectStore& store, const ObjectPath& path,
                                 std::vector<SharedBytes> chunks) {
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  // Exactly kUploadPartBytes already takes the multipart route, with a single part. Without any
  // chunks the body stays default-constructed and is still put.
  if (total < kUploadPartBytes) {
    SharedBytes body;
    if (chunks.size() == 1) {
      body = std::move(chunks[0]);
    } else if (!chunks.empty()) {
      std::vector<uint8_t> joined;
      joined.reserve(total);
      for (const auto& c : chunks) joined.insert(joined.end(), c.data(), c.data() + c.size());
      body = SharedBytes::from_vector(std::move(joined));
    }
    TRY(store.put_opts(path, std::move(body), PutOptions::create()));
    return {};
  }

  TRY_ASSIGN(auto started, store.put_multipart(path));
  MultipartUploadGuard guard(path, std::move(started));
  MultipartUpload* upload = &guard.upload();
  std::vector<SharedBytes> parts = cut_parts(chunks, total);
  // The parts keep the memory they share alive, so the chunk list can go.
  chunks.clear();
  std::optional<StorageError> failure;
  // Declared after the guard and so destroyed before it; futures from std::async wait for their
  // task on destruction, so no task outlives the upload it points to.
  std::deque<std::future<StoreResult<void>>> in_flight;
  auto settle_oldest = [&] {
    auto r = in_flight.front().get();
    in_flight.pop_front();
    // Keeps the first error seen in part order; later ones are dropped.
    if (!r && !failure) failure = StorageError(r.error());
  };
  for (uint32_t n = 0; n < parts.size(); ++n) {
    while (!in_flight.empty() &&
           in_flight.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      settle_oldest();
    }
    if (failure) break;
    // Blocks on the oldest part even if a newer one has already finished.
    if (in_flight.size() >= kUploadPartsInFlight) {
      settle_oldest();
      if (failure) break;
    }
    in_flight.push_back(std::async(std::launch::async, [upload, n, bytes = parts[n]]() mutable {
      return upload->put_part(n, std::move(bytes));
    }));
  }
  while (!in_flight.empty()) settle_oldest();
  // The queue is empty here, so no put_part call is still running during abort or complete.
  if (failure) {
    guard.abort();
    return std::unexpected(std::move(*failure));
  }
  auto done = guard.complete(PutMode::Create);
  if (!done) {
    guard.abort();
    return std::unexpected(done.error());
  }
  return {};
}

StorageResult<void> upload_sst_artifact(ObjectStore& store, SstArtefact artefact) {
  if (auto* m = std::get_if<UploadSource::Memory>(&artefact.source.source)) {
    return upload_bytes(store, artefact.path, std::move(m->chunks));
  }
  return upload_spooled_object(store, artefact.path,
                               std::move(std::get<SpooledObject>(artefact.source.source)));
}

}  // namespace tavrin
