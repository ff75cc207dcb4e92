#include "lmf_lib/log/caller_name.h"

#include <gtest/gtest.h>

#include <string>

// Outside the anonymous namespace, so the stack walk finds the names among
// the test's exported symbols.
namespace lmf_lib::log::by_skip {

struct AppContext {
  // Returns std::string: its symbol carries the ABI tag "[abi:cxx11]".
  [[gnu::noinline]] std::string bySkip() const;
  [[gnu::noinline]] std::string asksForItsName() const;
};

// Names the function that called it, as the QR code's failure text does.
[[gnu::noinline]] std::string NameOfMyCaller() {
  std::string name = CallerNameBySkip(2);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return name;
}

std::string AppContext::bySkip() const {
  std::string name = CallerNameBySkip(1);
  asm volatile("" ::: "memory");
  return name;
}

std::string AppContext::asksForItsName() const {
  std::string name = NameOfMyCaller();
  asm volatile("" ::: "memory");
  return name;
}

}  // namespace lmf_lib::log::by_skip

namespace lmf_lib::log {
namespace {

struct AppContext {
  std::string validate() const { return CallerName(); }
  // Names whoever calls it, as the connector's validation does.
  static std::string NameCaller(std::source_location caller = std::source_location::current()) {
    return CallerName(caller);
  }
  std::string Check() { return NameCaller(); }
};

template <class T>
struct Box {
  std::string Get() { return CallerName(); }
};

std::string PlainFunction() { return CallerName(); }

TEST(CallerName, NamesTypeAndMethod) {
  EXPECT_EQ(AppContext().validate(), "AppContext::validate() ");
  EXPECT_EQ(AppContext().Check(), "AppContext::Check() ");
  EXPECT_EQ(Box<int>().Get(), "Box::Get() ");
  EXPECT_EQ(PlainFunction(), "{anonymous}::PlainFunction() ");
  auto lambda = [] { return CallerName(); };
  EXPECT_EQ(lambda(), "CallerName_NamesTypeAndMethod_Test::TestBody() ");
}

TEST(CallerName, MessagePrefix) {
  // The prefix ends in one blank, so "%s - ..." gives two blanks before the dash.
  EXPECT_EQ(AppContext().validate() + " - Поле Host - не заполнено", "AppContext::validate()  - Поле Host - не заполнено");
}

TEST(CallerNameOf, Signatures) {
  struct Case {
    const char* signature;
    const char* name;
  };
  const Case cases[] = {
      {"void CGriptonRemoteControl::ActionGUI(http::Request&, int)", "CGriptonRemoteControl::ActionGUI() "},
      {"platform::Error gripton::config::AppContext::validate() const", "AppContext::validate() "},
      {"static std::map<std::string, int> ns::Type::Make(int) noexcept", "Type::Make() "},
      {"std::pair<long int, platform::Error> ns::Reg<T>::Get(long int) [with T = int]", "Reg::Get() "},
      {"ns::Outer::Run()::<lambda(int)>", "Outer::Run() "},
      {"ns::(anonymous namespace)::Helper(int)", "(anonymous namespace)::Helper() "},
      {"int main()", "main() "},
      {"ns::Type::Type()", "Type::Type() "},
      {"std::__cxx11::basic_string<char> ns::AppContext::bySkip[abi:cxx11]() const", "AppContext::bySkip() "},
      {"ns::AppContext::bySkip[abi:cxx11]() const", "AppContext::bySkip() "},
      {"ns::Tagged[abi:v1]::Get[abi:cxx11](int)", "Tagged::Get() "},
      {"", ""},
      {"no parameters", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerNameOf(c.signature), c.name) << c.signature;
}

TEST(CallerNameBySkip, NamesMethodsWithoutAbiTags) {
  EXPECT_EQ(by_skip::AppContext().bySkip(), "AppContext::bySkip() ");
  EXPECT_EQ(by_skip::AppContext().asksForItsName(), "AppContext::asksForItsName() ");
}

TEST(CallerNameBySkip, BeyondTheStackIsNotAvailable) {
  EXPECT_EQ(CallerNameBySkip(100000), "n/a");
  EXPECT_EQ(CallerNameBySkip(-1), "n/a");
  // Frames inside the stack give a name or, without exported symbols, "".
  std::string inside = CallerNameBySkip(1);
  EXPECT_NE(inside, "n/a");
}

}  // namespace
}  // namespace lmf_lib::log
