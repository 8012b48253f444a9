#!/usr/bin/env python3
"""Renders the macOS bundle's Info.plist with the same CMake code as the Apple
branch of the build (in script mode, so it runs on any platform) and checks
that it is a property list with what macOS needs from us.

Usage: check_info_plist.py --cmake <cmake> --source <repo> --work <dir>
"""

import argparse
import pathlib
import plistlib
import re
import subprocess
import sys


def render(cmake, source, output, executable, icon_file=None, identifier=None):
    args = [cmake, f"-DSW_SOURCE_DIR={source}", f"-DOUTPUT={output}",
            f"-DEXECUTABLE={executable}"]
    if icon_file is not None:
        args.append(f"-DICON_FILE={icon_file}")
    if identifier is not None:
        args.append(f"-DSW_BUNDLE_IDENTIFIER={identifier}")
    args += ["-P", str(source / "packaging/macos/render_info_plist.cmake")]
    subprocess.run(args, check=True)
    with open(output, "rb") as f:
        return plistlib.load(f, fmt=plistlib.FMT_XML)


def app_version(source):
    text = (source / "src/core/version.h").read_text(encoding="utf-8")
    return re.search(r'APP_VERSION = "([^"]+)"', text).group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    opts = parser.parse_args()
    opts.work.mkdir(parents=True, exist_ok=True)
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    version = app_version(opts.source)

    # As the build renders it on a Mac with iconutil.
    plist = render(opts.cmake, opts.source, opts.work / "Info.plist", "Spotwarden Client",
                   icon_file="spotwarden.icns")
    expected = {
        "CFBundleName": "Spotwarden Client",
        "CFBundleDisplayName": "Spotwarden Client",
        "CFBundleExecutable": "Spotwarden Client",
        "CFBundleIdentifier": "com.spotwarden.client",
        "CFBundleIconFile": "spotwarden.icns",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "15.0",
    }
    for key, value in expected.items():
        check(plist.get(key) == value, f"{key}: {plist.get(key)!r}, expected {value!r}")
    check(plist.get("NSHighResolutionCapable") is True,
          f"NSHighResolutionCapable: {plist.get('NSHighResolutionCapable')!r}, expected true")
    # An operator-readable reason for listening on the local network.
    reason = plist.get("NSLocalNetworkUsageDescription")
    check(isinstance(reason, str), f"NSLocalNetworkUsageDescription: {reason!r}")
    if isinstance(reason, str):
        for words in ("tracking servers", "local network", "live camera picture"):
            check(words in reason, f"NSLocalNetworkUsageDescription lacks {words!r}: {reason!r}")
    check(re.fullmatch(r"\d+\.\d+\.\d+", version) is not None, f"version {version!r}")

    # Without the icon tools, and with a release's own identifier.
    plist = render(opts.cmake, opts.source, opts.work / "Info-noicon.plist", "spotwarden-client",
                   identifier="org.example.stage.client")
    check(plist.get("CFBundleIconFile") == "", f"no icon: {plist.get('CFBundleIconFile')!r}")
    check(plist.get("CFBundleIdentifier") == "org.example.stage.client",
          f"identifier override: {plist.get('CFBundleIdentifier')!r}")
    check(plist.get("CFBundleExecutable") == "spotwarden-client",
          f"executable: {plist.get('CFBundleExecutable')!r}")

    # Nothing of the template is left unrendered.
    for name in ("Info.plist", "Info-noicon.plist"):
        text = (opts.work / name).read_text(encoding="utf-8")
        check("@SW_" not in text and "${" not in text, f"{name}: placeholder left in {text}")

    for f in failures:
        print("FAIL:", f)
    print("Info.plist checks:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
