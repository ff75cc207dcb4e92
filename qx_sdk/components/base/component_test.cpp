#include "qx_sdk/components/base/component.h"

#include <gtest/gtest.h>

namespace qx_sdk::components::base {
namespace {

// An API view that includes the identity operations.
class IView : public virtual IBasicComponent {
 public:
  virtual int Ping() = 0;
};

// A device level that releases something of its own, and a model over it
// that does not.
class Device : public Level<Connector>, public IView {
 public:
  using Level::Level;
  int Ping() override { return 1; }
  platform::Error Destructor() override {
    ++released;
    return platform::Error::New("device released");
  }
  int released = 0;
};

class Model : public Level<Device> {
 public:
  using Level::Level;
};

TEST(Component, LevelsShareOneBase) {
  auto basic = BasicComponent::New(7);
  EXPECT_EQ(basic->Basic(), basic);
  auto group = std::make_shared<Connector>(basic);
  auto device = std::make_shared<Device>(group);
  auto model = std::make_shared<Model>(device);
  EXPECT_EQ(model->Descriptor(), 7);
  EXPECT_EQ(model->Basic(), basic);
  EXPECT_EQ(model->Above(), device);
  EXPECT_FALSE(group->IsExtended());
  model->AcceptExtend();
  EXPECT_TRUE(basic->IsExtended());
  EXPECT_TRUE(group->IsExtended());
}

TEST(Component, DestructorIsTheMostSpecificOne) {
  auto group = std::make_shared<Connector>(BasicComponent::New(0));
  EXPECT_TRUE(group->Destructor().ok());
  EXPECT_TRUE(std::make_shared<Sensor>(BasicComponent::New(1))->Destructor().ok());
  auto device = std::make_shared<Device>(group);
  std::shared_ptr<IComponent> model = std::make_shared<Model>(device);
  EXPECT_EQ(model->Destructor().Message(), "device released");
  EXPECT_EQ(device->released, 1);
}

TEST(Component, ExactKindAndCapability) {
  auto group = std::make_shared<Connector>(BasicComponent::New(0));
  std::shared_ptr<IComponent> asGroup = group;
  std::shared_ptr<IComponent> asDevice = std::make_shared<Device>(group);
  std::shared_ptr<IComponent> asModel = std::make_shared<Model>(std::make_shared<Device>(group));
  EXPECT_TRUE(IsExactly<Connector>(asGroup));
  EXPECT_FALSE(IsExactly<Connector>(asDevice));
  EXPECT_TRUE(IsExactly<Device>(asDevice));
  EXPECT_FALSE(IsExactly<Device>(asModel));
  EXPECT_FALSE(IsExactly<Connector>(std::shared_ptr<IComponent>()));
  // Every level answers the identity of its base.
  for (const auto& c : {asGroup, asDevice, asModel}) {
    auto id = std::dynamic_pointer_cast<IBasicComponent>(c);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->Descriptor(), 0);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<Device>(asModel), nullptr);
  // The view answers identity through the level it is built into.
  auto view = std::dynamic_pointer_cast<IView>(asDevice);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Descriptor(), 0);
  EXPECT_EQ(view->Ping(), 1);
  EXPECT_EQ(std::dynamic_pointer_cast<IView>(asModel), nullptr);
  // A component can hand itself out as one of its roles.
  EXPECT_EQ(std::dynamic_pointer_cast<Device>(asDevice->shared_from_this()), asDevice);
}

}  // namespace
}  // namespace qx_sdk::components::base
