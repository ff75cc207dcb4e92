#include "qx_sdk/core/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::registry {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using components::base::BasicComponent;
using components::base::Connector;

// Counts its releases and checks that it is still alive when used.
class Probe : public IComponent {
 public:
  explicit Probe(std::atomic<int>* order = nullptr) : order_(order) {}
  platform::Error Destructor() override {
    released.fetch_add(1);
    if (order_) releaseTurn = order_->fetch_add(1);
    return platform::Error::New("ignored");
  }
  void Use() {
    std::lock_guard lock(mu_);
    ++uses_;
  }
  std::atomic<int> released{0};
  int releaseTurn = -1;

 private:
  std::atomic<int>* order_;
  std::mutex mu_;
  int uses_ = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DestroyRegistry(true).ok()); }
  void TearDown() override { DestroyRegistry(true); }
};

std::pair<qe::ErrorCode, std::string> Parse(const platform::Error& e) { return qe::MustParse(e); }

TEST_F(RegistryTest, DescriptorsCountFromZeroAndAreNeverReused) {
  auto reg = Registry();
  for (Descriptor want = 0; want < 3; ++want) {
    auto [d, err] = reg->GetFreeDescriptor();
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(d, want);
  }
  ASSERT_TRUE(reg->Set(1, std::make_shared<Probe>()).ok());
  ASSERT_TRUE(reg->Remove(1).ok());
  EXPECT_EQ(reg->GetFreeDescriptor().first, 3);
  EXPECT_EQ(Registry(), reg);
}

TEST_F(RegistryTest, LookupErrors) {
  auto reg = Registry();
  reg->GetFreeDescriptor();
  reg->GetFreeDescriptor();
  ASSERT_TRUE(reg->Set(0, std::make_shared<Probe>()).ok());
  struct Case {
    Descriptor d;
    qe::ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {2, 110002, "ComponentNotFound"},
      {100, 110002, "ComponentNotFound"},
      {-1, 110006, "Invalid descriptor of component"},
      {INT64_MIN, 110006, "Invalid descriptor of component"},
  };
  for (const auto& c : cases) {
    auto [comp, err] = reg->Get(c.d);
    EXPECT_EQ(comp, nullptr);
    EXPECT_EQ(Parse(err), std::make_pair(c.code, std::string(c.text))) << "Get " << c.d;
    EXPECT_EQ(Parse(reg->Set(c.d, std::make_shared<Probe>())), std::make_pair(c.code, std::string(c.text)));
    EXPECT_EQ(Parse(reg->Update(c.d, std::make_shared<Probe>())), std::make_pair(c.code, std::string(c.text)));
    EXPECT_EQ(Parse(reg->Remove(c.d)), std::make_pair(c.code, std::string(c.text)));
  }
  // An issued row that was never filled: no component, no error.
  auto [empty, err] = reg->Get(1);
  EXPECT_EQ(empty, nullptr);
  EXPECT_TRUE(err.ok());
}

TEST_F(RegistryTest, SetUpdateRemove) {
  auto reg = Registry();
  auto d = reg->GetFreeDescriptor().first;
  auto first = std::make_shared<Probe>();
  ASSERT_TRUE(reg->Set(d, first).ok());
  // An occupied row refuses Set and keeps its component.
  EXPECT_EQ(Parse(reg->Set(d, std::make_shared<Probe>())),
            std::make_pair(qe::ErrorCode{110003}, std::string("ComponentDescriptorIsAlreadyTaken")));
  EXPECT_EQ(reg->Get(d).first, first);
  // Update replaces without destroying the old component.
  auto second = std::make_shared<Probe>();
  ASSERT_TRUE(reg->Update(d, second).ok());
  EXPECT_EQ(reg->Get(d).first, second);
  EXPECT_EQ(first->released, 0);
  // Remove destroys once, ignores the destructor's error and empties the row.
  EXPECT_TRUE(reg->Remove(d).ok());
  EXPECT_EQ(second->released, 1);
  auto [gone, err] = reg->Get(d);
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(reg->Remove(d).ok());
  EXPECT_EQ(second->released, 1);
  // An emptied row takes a component again; only a filled row refuses Set.
  EXPECT_TRUE(reg->Set(d, std::make_shared<Probe>()).ok());
}

// A destructor may use the registry: it runs outside the registry's lock.
class RemovesItsPartner : public IComponent {
 public:
  explicit RemovesItsPartner(Descriptor partner) : partner_(partner) {}
  platform::Error Destructor() override { return Registry()->Remove(partner_); }

 private:
  Descriptor partner_;
};

TEST_F(RegistryTest, DestructorMayUseTheRegistry) {
  auto reg = Registry();
  auto a = reg->GetFreeDescriptor().first;
  auto b = reg->GetFreeDescriptor().first;
  auto partner = std::make_shared<Probe>();
  ASSERT_TRUE(reg->Set(a, std::make_shared<RemovesItsPartner>(b)).ok());
  ASSERT_TRUE(reg->Set(b, partner).ok());
  EXPECT_TRUE(reg->Remove(a).ok());
  EXPECT_EQ(partner->released, 1);
}

TEST_F(RegistryTest, DestroyRegistry) {
  // No rows: succeeds without force.
  EXPECT_TRUE(DestroyRegistry(false).ok());

  auto reg = Registry();
  std::atomic<int> order{0};
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < 3; ++i) {
    auto d = reg->GetFreeDescriptor().first;
    probes.push_back(std::make_shared<Probe>(&order));
    ASSERT_TRUE(reg->Set(d, probes.back()).ok());
  }
  reg->GetFreeDescriptor();  // an issued, empty row
  ASSERT_TRUE(reg->Remove(1).ok());
  EXPECT_EQ(order.load(), 1);

  // Rows count even when their components are gone.
  ASSERT_TRUE(reg->Remove(0).ok());
  ASSERT_TRUE(reg->Remove(2).ok());
  EXPECT_EQ(Parse(DestroyRegistry(false)),
            std::make_pair(qe::ErrorCode{110005}, std::string("ComponentRegistryIsNotEmpty")));
  EXPECT_EQ(Registry(), reg);

  // With force: the remaining components go, highest descriptor first.
  auto low = std::make_shared<Probe>(&order);
  auto high = std::make_shared<Probe>(&order);
  auto dl = reg->GetFreeDescriptor().first;
  auto dh = reg->GetFreeDescriptor().first;
  ASSERT_TRUE(reg->Set(dl, low).ok());
  ASSERT_TRUE(reg->Set(dh, high).ok());
  EXPECT_TRUE(DestroyRegistry(true).ok());
  EXPECT_EQ(high->released, 1);
  EXPECT_EQ(low->released, 1);
  EXPECT_LT(high->releaseTurn, low->releaseTurn);

  // The next registry is new and starts at 0.
  EXPECT_NE(Registry(), reg);
  EXPECT_EQ(Registry()->GetFreeDescriptor().first, 0);

  // A handle kept past the teardown refuses everything.
  EXPECT_EQ(reg->GetFreeDescriptor().first, -1);
  EXPECT_EQ(Parse(reg->GetFreeDescriptor().second),
            std::make_pair(qe::ErrorCode{110001}, std::string("ComponentRegisterStorageNotInitialize")));
  for (const auto& err : {reg->Get(0).second, reg->Set(0, std::make_shared<Probe>()),
                          reg->Update(0, std::make_shared<Probe>()), reg->Remove(0)}) {
    EXPECT_EQ(Parse(err), std::make_pair(qe::ErrorCode{110001}, std::string("ComponentRegisterNotDefined")));
  }
}

TEST_F(RegistryTest, InitRegistryKeepsTheExistingOne) {
  auto reg = Registry();
  auto d = reg->GetFreeDescriptor().first;
  ASSERT_TRUE(reg->Set(d, std::make_shared<Connector>(BasicComponent::New(d))).ok());
  EXPECT_TRUE(InitRegistry().ok());
  EXPECT_TRUE(InitRegistry().ok());
  EXPECT_EQ(Registry(), reg);
  EXPECT_NE(Registry()->Get(d).first, nullptr);
}

// Builders, users, removers and teardowns at once: every component that was
// stored is released exactly once, and a component in use is never freed.
TEST_F(RegistryTest, ConcurrentCreateGetRemoveDestroy) {
  constexpr int kWorkers = 6, kRounds = 150, kTeardowns = 5000;
  std::vector<std::vector<std::shared_ptr<Probe>>> stored(kWorkers);
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([w, &stored] {
        for (int i = 0; i < kRounds; ++i) {
          auto reg = Registry();
          auto [d, err] = reg->GetFreeDescriptor();
          if (err) continue;  // torn down under us
          auto p = std::make_shared<Probe>();
          if (reg->Set(d, p)) continue;
          stored[static_cast<size_t>(w)].push_back(p);
          // Look it (and a neighbour) up and use it while others may remove it.
          for (Descriptor look : {d, d > 0 ? d - 1 : d}) {
            auto [c, gerr] = reg->Get(look);
            if (auto probe = std::dynamic_pointer_cast<Probe>(c)) probe->Use();
          }
          if (i % 2 == 0) reg->Remove(d);
          if (i % 3 == 0 && d > 0) reg->Remove(d - 1);
        }
      });
    }
    threads.emplace_back([&done] {
      // Keeps tearing down, with and without force, while the workers run.
      for (int i = 0; i < kTeardowns && !done; ++i) {
        DestroyRegistry(i % 2 == 0);
        std::this_thread::yield();
      }
    });
    threads.emplace_back([&done] {
      // A reader that only looks components up and uses them.
      for (int i = 0; i < kWorkers * kRounds && !done; ++i) {
        auto reg = Registry();
        auto [c, err] = reg->Get(i % 50);
        if (auto probe = std::dynamic_pointer_cast<Probe>(c)) probe->Use();
      }
    });
    for (int w = 0; w < kWorkers; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
  }
  ASSERT_TRUE(DestroyRegistry(true).ok());
  size_t total = 0;
  for (const auto& list : stored) {
    for (const auto& p : list) {
      EXPECT_EQ(p->released.load(), 1);
      ++total;
    }
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace qx_sdk::core::registry
