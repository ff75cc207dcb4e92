// sim_i2c_probe DEVICE OP...: a separate program that talks to an i2c-dev device, for checking
// that processes started under a testbed reach the simulated chips. One output line per OP:
// "ok", "data XX XX ..." or "error ENAME". OPs: addr:A (I2C_SLAVE), write:HEX (write),
// read:N (read), wr:A:HEX:N (I2C_RDWR write then read), byte:CMD (SMBus read byte data).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim_i2c_selftest/i2c_client.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

void PrintData(const std::vector<uint8_t>& bytes) {
  std::printf("data");
  for (uint8_t b : bytes) std::printf(" %02X", b);
  std::printf("\n");
}

void PrintError(int err) { std::printf("error %s\n", strerrorname_np(err) ? strerrorname_np(err) : "?"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sim_i2c_probe DEVICE OP...\n");
    return 2;
  }
  auto client = tests::sim::selftest::I2cClient::Open(argv[1]);
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    const size_t colon = op.find(':');
    const std::string verb = op.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : op.substr(colon + 1);
    if (verb == "addr") {
      const int err = client->SetAddress(static_cast<uint16_t>(std::stoul(arg, nullptr, 0)));
      err ? PrintError(err) : (void)std::printf("ok\n");
    } else if (verb == "write") {
      const int err = client->Write(Hex(arg));
      err ? PrintError(err) : (void)std::printf("ok\n");
    } else if (verb == "read") {
      auto got = client->Read(std::stoul(arg));
      got ? PrintData(*got) : PrintError(got.error());
    } else if (verb == "wr") {
      const size_t c1 = arg.find(':'), c2 = arg.rfind(':');
      auto got = client->WriteRead(static_cast<uint16_t>(std::stoul(arg.substr(0, c1), nullptr, 0)),
                                   Hex(arg.substr(c1 + 1, c2 - c1 - 1)), std::stoul(arg.substr(c2 + 1)));
      got ? PrintData(*got) : PrintError(got.error());
    } else if (verb == "byte") {
      auto got = client->ReadByteData(static_cast<uint8_t>(std::stoul(arg, nullptr, 0)));
      got ? PrintData({*got}) : PrintError(got.error());
    } else {
      std::printf("unknown %s\n", op.c_str());
    }
  }
  return 0;
}
