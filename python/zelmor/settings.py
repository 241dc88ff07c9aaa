"""The settings file, read and changed through the ``zelmor`` command.

The library and the command read the same file: ``$ZELMOR_REGISTRY_FILE``, else
``$XDG_CONFIG_HOME/zelmor/registry.reg`` (``~/.config/zelmor/registry.reg``).
This module parses none of it: it runs ``zelmor settings get/set/list/rates`` with
this process's environment. The command is looked for, first found wins:
``$ZELMOR_COMMAND``, ``zelmor`` on ``PATH``, ``build/cli/zelmor`` in the build
tree this package sits in.
"""
import json
import os
import shutil
import subprocess

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def command():
    """Path of the zelmor command (see the module's text for the order)."""
    env = os.environ.get("ZELMOR_COMMAND")
    if env:
        return env
    found = shutil.which("zelmor")
    if found:
        return found
    built = os.path.join(_SOURCE_ROOT, "build", "cli", "zelmor")
    if os.access(built, os.X_OK):
        return built
    raise FileNotFoundError("the zelmor command was not found; set ZELMOR_COMMAND to its path")


class SettingsError(RuntimeError):
    """The zelmor command refused a settings operation; the text is its message."""


def _run(*args):
    done = subprocess.run([command(), "settings", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SettingsError(done.stderr.strip() or f"zelmor settings {args[0]} failed")
    return done.stdout


def path():
    """The settings file in use, as the command (and the library) find it."""
    return _run("path").rstrip("\n")


def get(name, default=None):
    """The stored text of a setting ("SignalF1", "DAC\\Garmonics\\Ch1A01", "ADC\\FreqRef"),
    or `default` when it is not stored (the library then reads its own default)."""
    try:
        return _run("get", name).rstrip("\n")
    except SettingsError as e:
        if default is not None and "not stored" in str(e):
            return default
        raise


def set(**values):
    """Stores text values in one update of the file: ``set(SignalF1="100", Ch1A01="500")``.
    Names that need a key ("DAC\\Foo") go through set_many."""
    set_many(values)


def set_many(values):
    """Stores {name: text} in one update of the file."""
    if values:
        _run("set", *(f"{k}={v}" for k, v in values.items()))


def listing(key=""):
    """{key: {name: text}} of every value stored (below `key`, e.g. "DAC"), as the
    command shows them; values of types other than text appear as regedit writes them."""
    keys, current = {}, None
    for line in _run("list", *([key] if key else [])).splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif line.startswith("  ") and " = " in line and current is not None:
            name, _, text = line[2:].partition(" = ")
            current[name] = text
    return keys


def rates(ramp=False):
    """{output_rate, fade_span, fundamental, period, longest} as the library derives
    them from the stored settings (``zelmor settings rates``)."""
    return json.loads(_run("rates", *(["--ramp"] if ramp else [])))
