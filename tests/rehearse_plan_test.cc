// The rehearsal's plan: the command word, the private configuration, the hook
// wrappers and the environment of the rehearsed daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/hooks.h"
#include "rehearse/rehearse.h"
#include "tests/test_support.h"

namespace {

// The daemon keeps HOOK_TIMEOUT; the rehearsal only waits less long for a hook.
TEST(RehearsePlanTest, DelayAndHookTimeLimits) {
  static const struct {
    int32_t delay, hook_timeout;
    int32_t rehearsed_delay, hook_wait;
    bool delay_cut, wait_cut;
  } kCases[] = {
      {300, 60, 10, 5, true, true}, {11, 5, 10, 5, true, false},
      {10, 2, 10, 2, false, false}, {3, 0, 3, 5, false, true},
      {0, 1, 0, 1, false, false},   {-5, 6, -5, 5, false, true},
  };
  for (const auto& c : kCases) {
    UseTestSettings("");
    Settings.SHUTDOWN_DELAY = c.delay;
    Settings.HOOK_TIMEOUT = c.hook_timeout;
    RehearsalPlan plan = PlanRehearsal(Settings, "/tmp/r", false, "/bin/sh");
    EXPECT_EQ(plan.delay, c.rehearsed_delay) << c.delay;
    EXPECT_EQ(plan.delay_cut, c.delay_cut) << c.delay;
    EXPECT_EQ(plan.hook_timeout, c.hook_timeout) << c.hook_timeout;
    EXPECT_EQ(plan.hook_wait, c.hook_wait) << c.hook_timeout;
    EXPECT_EQ(plan.hook_wait_cut, c.wait_cut) << c.hook_timeout;
    EXPECT_NE(PrivateConfigText(plan, Settings)
                  .find("\nHOOK_TIMEOUT = " + std::to_string(c.hook_timeout) + "\n"),
              std::string::npos);
  }
}

// A shutdown program named by a path cannot be stood in for: such a hook is not
// run. Found as a word of its own, whatever surrounds it.
TEST(RehearsePlanTest, ShutdownProgramsNamedByTheirPath) {
  static const struct {
    const char* line;
    const char* named;
  } kCases[] = {
      {"/sbin/shutdown -h +5", "/sbin/shutdown"},
      {"/sbin/shutdown -h now", "/sbin/shutdown"},
      {"sync && /usr/sbin/poweroff", "/usr/sbin/poweroff"},
      {"logger x;/bin/systemctl reboot", "/bin/systemctl"},
      {"(./halt)", "./halt"},
      {"nohup \"/sbin/reboot\" &", "/sbin/reboot"},
      {"echo `/sbin/telinit 0`", "/sbin/telinit"},
      {"/sbin/init 6", "/sbin/init"},
      {"shutdown -h +5", ""},  // found in PATH: a recorder stands in for it
      {"systemctl poweroff", ""},
      {"/usr/local/bin/shutdown-notify", ""},
      {"/opt/init.d/start", ""},
      {"cat /var/log/reboot.log", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ShutdownProgramNamedByPath(c.line), c.named) << c.line;
  }
  UseTestSettings("");
  Settings.EXEC_NOPOWER = "/sbin/shutdown -h +5";
  Settings.EXEC_POWER = "shutdown -c";
  RehearsalPlan plan = PlanRehearsal(Settings, "/tmp/r", false, "/bin/sh");
  EXPECT_FALSE(FindHook(plan, "EXEC_NOPOWER")->run);
  EXPECT_EQ(FindHook(plan, "EXEC_NOPOWER")->refused, "/sbin/shutdown");
  EXPECT_TRUE(FindHook(plan, "EXEC_POWER")->run);
}

// In a hook's PATH the recorders come first: a call of a shutdown program is
// written to the hook's record and made no further; systemctl's other commands
// reach the real systemctl, here a stand-in later in PATH. A process that lost the
// hook's mark is recorded beside the hooks.
TEST(RehearsePlanTest, RecordersStandInForTheShutdownPrograms) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.File("later").c_str(), 0700), 0);
  for (const char* program :
       {"shutdown", "poweroff", "halt", "reboot", "telinit", "init", "systemctl"}) {
    std::string path = dir.File("later/") + program;
    WriteWholeFile(path, "#!/bin/sh\necho " + std::string(program) + " \"$@\" >> " +
                             dir.File("reached") + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  }
  // Longer than a hook line may be: a script the hook runs, which finds what the
  // hook finds.
  WriteWholeFile(dir.File("calls.sh"),
                 "shutdown -h +5 && poweroff && halt -p && reboot && telinit 0 &&\n"
                 "init 6 && systemctl --no-block poweroff && systemctl -i halt &&\n"
                 "systemctl reboot && systemctl kexec && systemctl soft-reboot &&\n"
                 "systemctl start poweroff.target && systemctl isolate reboot.target &&\n"
                 "systemctl start ctrl-alt-del.target &&\n"
                 "systemctl restart db && shutdown -r now 'two\nlines' &&\n"
                 "env -u TERNOX_REHEARSED_HOOK halt && echo done > " +
                     dir.File("done") + "\n");
  UseTestSettings("");
  Settings.EXEC_NOPOWER = "/bin/sh " + dir.File("calls.sh");
  RehearsalPlan plan = PlanRehearsal(Settings, dir.path(), false, "/bin/sh");
  ASSERT_EQ(MakePrivateSubdirectory(plan.recorders), 0);
  for (const std::string& program : ShutdownPrograms()) {
    ASSERT_EQ(
        WritePrivateProgram(plan.recorders + "/" + program, RecorderText(program, plan)),
        0);
  }
  const RehearsedHook* hook = FindHook(plan, "EXEC_NOPOWER");
  WriteWholeFile(hook->script, HookScriptText(*hook, plan.processor, plan.recorders));
  ChildOptions options;
  options.environment["PATH"] = dir.File("later") + ":/usr/bin:/bin";
  options.environment["TERNOX_POWEROFF_COMMAND"] =
      "echo poweroff >> " + dir.File("reached");
  options.environment["TERNOX_REBOOT_COMMAND"] = "echo reboot >> " + dir.File("reached");
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", hook->line}, nullptr, options), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("done")), "done\n");
  EXPECT_EQ(ReadWholeFile(dir.File("reached")), "systemctl restart db\n");
  auto calls = [](const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& line : FileLines(path)) {
      if (line.rfind("call ", 0) == 0) found.push_back(line.substr(5));
    }
    return found;
  };
  EXPECT_EQ(
      calls(hook->record),
      (std::vector<std::string>{
          "shutdown -h +5", "poweroff", "halt -p", "reboot", "telinit 0", "init 6",
          "systemctl --no-block poweroff", "systemctl -i halt", "systemctl reboot",
          "systemctl kexec", "systemctl soft-reboot", "systemctl start poweroff.target",
          "systemctl isolate reboot.target", "systemctl start ctrl-alt-del.target",
          "shutdown -r now two lines"}));
  EXPECT_EQ(calls(plan.stray_calls), std::vector<std::string>{"halt"});
}

// Of the recorded calls, only the cancelling of a pending shutdown leaves the
// machine up.
TEST(RehearsePlanTest, CancellingAShutdownIsNoShutdown) {
  static const struct {
    const char* call;
    bool cancels;
  } kCases[] = {
      {"shutdown -c", true},
      {"shutdown -c 'power is back'", true},
      {"shutdown -h +5", false},
      {"shutdown", false},
      {"shutdown -r now -cancelled", false},
      {"systemctl -c poweroff", false},
      {"reboot -c", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(CancelsShutdown(c.call), c.cancels) << c.call;
}

TEST(RehearsePlanTest, PrivateConfigurationPointsOnlyIntoTheDirectory) {
  UseTestSettings("/var/log/ternox/TERNOX.LOG");
  Settings.PORT = "COM1";
  Settings.SHUTDOWN_DELAY = 120;
  Settings.EXEC_NOPOWER = "wall 'on battery'";
  Settings.EXEC_DOWN = "systemctl stop db";
  Settings.HARD_SHUTDOWN = true;
  Settings.QUIET = false;
  Settings.LISTEN = "0.0.0.0";
  RehearsalPlan plan = PlanRehearsal(Settings, "/tmp/r", false, "/bin/sh");
  EXPECT_EQ(PrivateConfigText(plan, Settings),
            "# The configuration of one rehearsal (ternox -rehearse), private to it.\n"
            "PORT = /tmp/r/ttyUPS\n"
            "SHUTDOWN_DELAY = 10\n"
            "EXEC_DOWN = /bin/sh /tmp/r/EXEC_DOWN.sh\n"
            "EXEC_NOPOWER = /bin/sh /tmp/r/EXEC_NOPOWER.sh\n"
            "EXEC_POWER = \n"
            "EXEC_CONNECTION_LOST = \n"
            "EXEC_CONNECTION_OK = \n"
            "LOG_NAME = /tmp/r/TERNOX.LOG\n"
            "QUIET = on\n"
            "POPUP_MSG = off\n"
            "HARD_SHUTDOWN = on\n"
            "HOOK_TIMEOUT = 60\n"
            "LISTEN =\n");
}

// The wrapper runs the configured line as the daemon would and records its
// process id and exit code; a hook not to be run records a start and an end only.
TEST(RehearsePlanTest, HookScriptsRunTheLineAndRecordIt) {
  ScopedTempDir dir;
  UseTestSettings("");
  Settings.EXEC_POWER = "echo 'it''s' \"$HOME\" > " + dir.File("said") + " && exit 3";
  Settings.EXEC_DOWN = "touch " + dir.File("down-ran");
  RehearsalPlan plan = PlanRehearsal(Settings, dir.path(), false, "/bin/sh");
  for (const RehearsedHook& hook : plan.hooks) {
    if (hook.script.empty()) continue;
    WriteWholeFile(hook.script, HookScriptText(hook, plan.processor, plan.recorders));
  }
  const RehearsedHook* power = FindHook(plan, "EXEC_POWER");
  const RehearsedHook* down = FindHook(plan, "EXEC_DOWN");
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", power->line}, nullptr), 3);
  EXPECT_EQ(ReadWholeFile(dir.File("said")), "its " + std::string(getenv("HOME")) + "\n");
  std::vector<std::string> record = FileLines(power->record);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].rfind("start ", 0), 0u);
  EXPECT_GT(atoi(record[0].c_str() + 6), 0);
  EXPECT_EQ(record[1], "end 3");

  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", down->line}, nullptr), 0);
  EXPECT_FALSE(FileExists(dir.File("down-ran")));
  EXPECT_EQ(FileLines(down->record), (std::vector<std::string>{"start 0", "end 0"}));
}

// A line as long as a setting can be is cut by the wrapper exactly where the
// daemon's own hook runner cuts it.
TEST(RehearsePlanTest, LongHookLineIsCutAsTheDaemonCutsIt) {
  ScopedTempDir dir;
  UseTestSettings("");
  std::string said = dir.File("said");
  std::string line = ">" + said + " printf %s ";
  line += std::string(ByteString::kCapacity - 3 - line.size(), 'a') + "END";
  Settings.EXEC_NOPOWER = line;
  ASSERT_EQ(Settings.EXEC_NOPOWER.size(), line.size());
  ASSERT_EQ(RunCommandProcessor(Settings.EXEC_NOPOWER).exit_code, 0);
  std::string daemon_ran = ReadWholeFile(said);
  ASSERT_FALSE(daemon_ran.empty());
  EXPECT_FALSE(daemon_ran.ends_with("END")) << "the daemon ran the line uncut";
  unlink(said.c_str());

  RehearsalPlan plan = PlanRehearsal(Settings, dir.path(), false, "/bin/sh");
  const RehearsedHook* hook = FindHook(plan, "EXEC_NOPOWER");
  WriteWholeFile(hook->script, HookScriptText(*hook, plan.processor, plan.recorders));
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", hook->line}, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(said), daemon_ran);
}

TEST(RehearsePlanTest, PowerCommandsAreAlwaysRecorders) {
  UseTestSettings("");
  RehearsalPlan plan = PlanRehearsal(Settings, "/tmp/r", false, "/bin/sh");
  const char* const environment[] = {"PATH=/usr/bin",
                                     "TERNOX_POWEROFF_COMMAND=echo given off",
                                     "TERNOX_REBOOT_COMMAND=echo given reboot",
                                     "TERNOX_RUNTIME_DIR=/run/ternox",
                                     "COMSPEC=/bin/bash",
                                     nullptr};
  EXPECT_EQ(RehearsalEnvironment(plan, environment),
            (std::vector<std::string>{
                "PATH=/usr/bin", "COMSPEC=/bin/bash", "TERNOX_RUNTIME_DIR=/tmp/r/run",
                "TERNOX_POWEROFF_COMMAND=echo poweroff >> /tmp/r/power",
                "TERNOX_REBOOT_COMMAND=echo reboot >> /tmp/r/power"}));
}

TEST(RehearsePlanTest, PlainPaths) {
  EXPECT_TRUE(IsPlainPath("/tmp"));
  EXPECT_TRUE(IsPlainPath("/var/tmp/ternox-rehearse-Ab1_.x"));
  for (const char* path : {"", "tmp", "/tmp/a b", "/tmp/#x", "/tmp/a;b", "/tmp/'"}) {
    EXPECT_FALSE(IsPlainPath(path)) << path;
  }
}

}  // namespace
