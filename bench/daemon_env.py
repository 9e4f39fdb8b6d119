"""The environment every benchmark runs the daemon in: its runtime directory, and
a power-off and a reboot that only leave a file behind, all in the run's own
directory, so that no benchmark can switch the machine off or meet a daemon that
runs on it."""

import os


def daemon_environment(directory):
    env = dict(os.environ)
    env.update({
        "TERNOX_RUNTIME_DIR": os.path.join(directory, "run"),
        "TERNOX_POWEROFF_COMMAND": "touch " + os.path.join(directory, "poweroff"),
        "TERNOX_REBOOT_COMMAND": "touch " + os.path.join(directory, "reboot"),
    })
    env.pop("ETC", None)  # the configuration named on the command line, never /etc's
    return env
