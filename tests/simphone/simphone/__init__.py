"""A simulated Android phone behind the real adb client.

The simulator is an adb *server*: the real `adb` client (ANDROID_ADB_SERVER_PORT=<port>)
talks to it over adb's host protocol and it answers device shell commands from a
scriptable device model. See README.md in this folder.
"""

ADB_SERVER_VERSION = 41
SCRCPY_VERSION = "3.3.4"
