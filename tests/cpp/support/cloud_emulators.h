// Fresh stores on the local cloud emulators that scripts/emulators.sh starts
// (moto for S3, fake-gcs-server for GCS, Azurite for Azure Blob). Their
// addresses come from TAVRIN_TEST_S3_ENDPOINT, TAVRIN_TEST_GCS_ENDPOINT and
// TAVRIN_TEST_AZURE_ENDPOINT; when one is unset the builder gives a skip
// reason instead of a store. Each call makes a new, empty bucket or container
// with a unique name, so tests may run in parallel.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "storage/object_store/cloud/azure_store.h"
#include "storage/object_store/cloud/gcs_store.h"
#include "storage/object_store/cloud/s3_store.h"

namespace tavrin::testing {

inline constexpr const char* kEnvTestS3 = "TAVRIN_TEST_S3_ENDPOINT";
inline constexpr const char* kEnvTestGcs = "TAVRIN_TEST_GCS_ENDPOINT";
inline constexpr const char* kEnvTestAzure = "TAVRIN_TEST_AZURE_ENDPOINT";

// A lower-case name unique to this process and call: "<stem>-<hex>".
std::string unique_bucket_name(const std::string& stem);

// Stores with a listing page of `page_size` entries, so that small tests
// cross page boundaries. The S3 bucket has versioning on.
Result<std::shared_ptr<S3ObjectStore>, std::string> emulator_s3_store(uint32_t page_size = 2);
Result<std::shared_ptr<GcsObjectStore>, std::string> emulator_gcs_store(uint32_t page_size = 2);
Result<std::shared_ptr<AzureBlobStore>, std::string> emulator_azure_store(uint32_t page_size = 2);

// The emulator's address, or "" when its variable is unset.
std::string emulator_endpoint(const char* variable);

}  // namespace tavrin::testing
