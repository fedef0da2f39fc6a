/*
 * Answers object reads for a store that supplies its own signing, sending and error mapping
 * through ObjectRequests. ranged_get first settles what needs no body with a HEAD, otherwise sends
 * one GET and checks status, range and entity tag before the body becomes a result. On a 416 it
 * goes back to the service for the size, so that the range error can name the real cause.
 */
#include "storage/object_store/cloud/ranged_get.h"

#include "core/text_format.h"
#include "storage/object_store/cloud/cloud_common.h"

namespace tavrin {

StoreResult<GetResult> ranged_get(const ObjectPath& location, const GetOptions& o,
                                  ObjectRequests& service, const RangedGetDialect& dialect) {
  // A reversed range is put to resolve_get_range before any request goes out; the size is not
  // known yet, so 0 is passed.
  if (o.range && o.range->start > o.range->end) TRY(resolve_get_range(location, o.range, 0));
  // An empty range has no "bytes=first-last" form: 5..5 would come out as "bytes=5-4".
  if (o.head || (o.range && o.range->start == o.range->end)) {
    TRY_ASSIGN(ObjectMeta meta, service.head(location, o));
    GetResult out;
    TRY_ASSIGN(out.range, resolve_get_range(location, o.range, meta.size));
    out.meta = std::move(meta);
    return out;
  }
  HttpRequest r = service.request("GET", location);
  if (o.version) r.query.emplace_back(std::string(dialect.version_query), *o.version);
  if (o.if_match) r.set_header("If-Match", *o.if_match);
  if (o.range) {
    // Our end is exclusive, the header's last byte inclusive: 10..20 is sent as "bytes=10-19", and
    // 10 bytes become the body limit.
    r.set_header(dialect.range_header,
                 fill("bytes={}-{}", {dec(o.range->start), dec(o.range->end - 1)}));
    r.max_body = o.range->length();
  } else {
    // Nothing tells the object's size beforehand, so the default limit of 64 MiB must not apply.
    r.max_body = UINT64_MAX;
  }
  TRY_ASSIGN(HttpResponse resp, service.send(r));
  if (resp.status == 416 && o.range) {
    // The start lies at or past the end: report it as every store does.
    TRY_ASSIGN(ObjectMeta meta, service.head(location, o));
    TRY(resolve_get_range(location, o.range, meta.size));
    // Reached only when the range does fit the size HEAD gave, as when the object grew after the
    // GET was refused.
    return std::unexpected(bad_response(dialect.store, r, "range not satisfiable"));
  }
  if (resp.status != 200 && resp.status != 206) {
    return std::unexpected(service.error(r, resp, location));
  }
  TRY_ASSIGN(ServedRange served, check_get_answer(dialect.store, r, resp, o.range));
  GetResult out;
  out.meta = service.meta_from(location, resp, served.total);
  if (o.if_match && !out.meta.e_tag) {
    // Nothing shows that the service honoured If-Match.
    return std::unexpected(
        bad_response(dialect.store, r, "served an answer without an entity tag"));
  }
  if (o.if_match &&
      *out.meta.e_tag != (dialect.quoted_tags ? quoted_e_tag(*o.if_match) : *o.if_match)) {
    return std::unexpected(bad_response(dialect.store, r, dialect.other_tag_text));
  }
  auto bytes = SharedBytes::copy_of(resp.body);
  if (resp.status == 200 && o.range) {
    // A whole-object answer to a ranged request: cut the range out.
    TRY_ASSIGN(out.range, resolve_get_range(location, o.range, served.total));
    out.bytes = bytes.slice(out.range.start, out.range.end);
  } else {
    out.range = served.range;
    out.bytes = std::move(bytes);
  }
  return out;
}

StoreResult<ObjectMeta> head_object(const ObjectPath& location, const GetOptions& o,
                                    ObjectRequests& service, const RangedGetDialect& dialect) {
  HttpRequest r = service.request("HEAD", location);
  if (o.version) r.query.emplace_back(std::string(dialect.version_query), *o.version);
  if (o.if_match) r.set_header("If-Match", *o.if_match);
  TRY_ASSIGN(HttpResponse resp, service.send(r));
  if (resp.status != 200) return std::unexpected(service.error(r, resp, location));
  // A HEAD answer has no body to measure, so this header is the only source of the size.
  const std::string* cl = resp.header("Content-Length");
  auto size = cl ? parse_decimal(*cl) : std::nullopt;
  if (!size)
    return std::unexpected(bad_response(dialect.store, r, "HEAD without a valid Content-Length"));
  return service.meta_from(location, resp, *size);
}

}  // namespace tavrin
