// Azure Storage request authorisation: Shared Key (HMAC-SHA256 over the
// canonical string of the request) and shared access signatures (SAS).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/object_store/cloud/http_client.h"

namespace tavrin {

// The string the Shared Key signature covers, for the storage account
// `account` (version 2015-02-21 and later: a zero Content-Length is empty).
std::string azure_string_to_sign(const HttpRequest& request, std::string_view account);

// Signs `request` in place with the base64 account key: adds the
// "Authorization: SharedKey <account>:<signature>" header. The request must
// already carry its x-ms-date and x-ms-version headers. Fails only when the
// key is not base64; the signature joins request.secrets.
Result<void, std::string> azure_shared_key_sign(HttpRequest& request, std::string_view account,
                                                std::string_view base64_key);

// The pairs of a SAS token ("sv=...&sig=..." with or without a leading "?"),
// decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_sas_token(std::string_view token);

}  // namespace tavrin
