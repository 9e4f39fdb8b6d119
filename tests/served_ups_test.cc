// A PORT naming a served UPS: its forms, and a bad one as a configuration error.
#include "config/served_ups.h"

#include <stdlib.h>

#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "log/console_copy.h"
#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// A value is judged in two steps: IsServedUpsSetting tells a served UPS from a serial device, then
// ParseServedUps splits it. Brackets around an IPv6 host are dropped and its zone is kept, so
// "ups@[fe80::1%eth0]:65535" gives host "fe80::1%eth0".
TEST(ServedUpsTest, FormsOfTheSetting) {
  static const struct {
    const char* value;
    const char* name;
    const char* host;
    // 3493 where the value names no port; 1 and 65535 are the ends of the accepted range.
    uint16_t port;
  } kGood[] = {
      {"ups@localhost", "ups", "localhost", 3493},
      {"rack-ups@10.0.0.7:3494", "rack-ups", "10.0.0.7", 3494},
      {"UPS_1@nas.example.org:1", "UPS_1", "nas.example.org", 1},
      {"ups@[::1]", "ups", "::1", 3493},
      {"ups@[fe80::1%eth0]:65535", "ups", "fe80::1%eth0", 65535},
  };
  for (const auto& c : kGood) {
    ServedUps ups{};
    EXPECT_TRUE(IsServedUpsSetting(c.value)) << c.value;
    ASSERT_TRUE(ParseServedUps(c.value, &ups)) << c.value;
    EXPECT_EQ(ups.name, c.name);
    EXPECT_EQ(ups.host, c.host);
    EXPECT_EQ(ups.port, c.port);
  }
  // Malformed values must still count as served settings, so that they are refused as such and not
  // taken for device paths.
  for (const char* bad :
       {"ups@", "@host", "ups@host:", "ups@host:0", "ups@host:65536", "ups@host:12a",
        "ups@::1", "ups@[::1", "ups@[::1]x", "ups@[]", "ups@[host]", "u ps@host",
        "ups@ho st", "a@b@c", "ups@host:3493:1", "ups\"@host", "ups@127.0.0.1/x"}) {
    ServedUps ups{};
    EXPECT_TRUE(IsServedUpsSetting(bad)) << bad;
    EXPECT_FALSE(ParseServedUps(bad, &ups)) << bad;
  }
  for (const char* serial :
       {"COM2", "/dev/ttyUSB0", "/dev/serial/by-id/x@y", "./tty@0", "ttyS0", ""}) {
    EXPECT_FALSE(IsServedUpsSetting(serial)) << serial;
  }
}

TEST(ServedUpsTest, BadValueIsAConfigErrorOfItsLine) {
  ScopedTempDir dir;
  unsetenv("ETC");
  WriteWholeFile(dir.File("ternox.cfg"),
                 "PORT = ups@good:3493\nPORT = ups@[::1\nQUIET = on\nPORT = /dev/x@y\n");
  ConfigName = ByteString(dir.File("ternox.cfg"));
  {
    CapturedStdout capture(dir.File("stdout"));
    LoadSettings(ConfigName, PassMessageToConsole);
  }
  EXPECT_EQ(ReadWholeFile(dir.File("stdout")), " <!!!> Config error in line 2\r\n");
  EXPECT_EQ(Settings.PORT, "/dev/x@y");
  EXPECT_TRUE(Settings.QUIET);
}

}  // namespace
