// Shared pieces of the manifest protocol tests: a namespace on an in-memory
// store behind a scripted wrapper (to step into calls) and a fault-injecting
// wrapper (to fail and count them), and helpers that lay out versions
// directly in the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manifest_test_util.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"
#include "support/scripted_store.h"

namespace tavrin::testing {

inline Manifest manifest_at(uint64_t version, uint64_t epoch) {
  Manifest m = minimal_manifest();
  m.version = version;
  m.epoch = epoch;
  return m;
}

inline std::string body_bytes(const Manifest& m) { return Manifest::to_json(m).value(); }

struct ProtocolEnv {
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<ScriptedStore> scripted = std::make_shared<ScriptedStore>(memory);
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(scripted);
  NamespaceLocation loc{"tenants", "acme"};
  // What the code under test uses.
  NamespaceHandle ns{loc, faults};
  // Direct access for setting up and inspecting, bypassing every wrapper.
  NamespaceHandle raw{loc, memory};

  void put_raw(const ObjectPath& key, std::string_view bytes) {
    ASSERT_TRUE(memory->put(key, SharedBytes::copy_of(bytes)).has_value()) << key.str();
  }
  bool exists(const ObjectPath& key) { return memory->head(key).has_value(); }
  std::string read_raw(const ObjectPath& key) {
    auto got = memory->get(key);
    return got ? std::string(got->bytes.view()) : std::string("<missing>");
  }

  ManifestPointer pointer_of(uint64_t version, uint64_t epoch) {
    return ManifestPointer{version, epoch, manifest_body_path(loc, version).str()};
  }
  // Body and pointer of version `m.version` written directly.
  void store_version(const Manifest& m, bool with_pointer = true) {
    put_raw(manifest_body_path(loc, m.version), body_bytes(m));
    if (with_pointer) {
      put_raw(manifest_pointer_path(loc, m.version),
              ManifestPointer::to_json(pointer_of(m.version, m.epoch)));
    }
  }
  void store_version(uint64_t version, uint64_t epoch, bool with_pointer = true) {
    store_version(manifest_at(version, epoch), with_pointer);
  }
  ManifestView view_of(const Manifest& m) {
    return ManifestView(pointer_of(m.version, m.epoch), std::nullopt, std::nullopt, m);
  }
  // Objects below <root>/manifest, for "nothing was written" checks.
  size_t manifest_object_count() {
    return memory->list(namespace_path(loc, kManifestDir)).value().size();
  }
};

struct ProtocolFixture : ::testing::Test, ProtocolEnv {};

}  // namespace tavrin::testing
