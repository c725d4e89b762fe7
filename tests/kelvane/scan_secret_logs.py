#!/usr/bin/python3
"""Scans the log files the kelvane test programs wrote for every secret they listed.

    scan_secret_logs.py FOLDER

FOLDER holds <program>-<pid>.log (every log line of one test process, at TRACE) and
<program>-<pid>.secrets (the secrets that process used, one per line in hexadecimal). Every secret
of every process is searched in every log file, as raw bytes and percent-escaped. Fails naming each
secret found (by the process that listed it, its length and its first two bytes) and where.
Also fails when secrets were listed but no log text was captured: then the capture is broken and
the scan would prove nothing.
"""
import glob
import os
import sys
import urllib.parse


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = sys.argv[1]
    secrets = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.secrets"))):
        owner = os.path.basename(path)[:-len(".secrets")]
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    secrets.setdefault(bytes.fromhex(line), owner)
    logs = sorted(glob.glob(os.path.join(folder, "*.log")))
    total = 0
    found = []
    forms = {}
    for s in secrets:
        forms[s] = {s, urllib.parse.quote(s, safe="").encode(),
                    urllib.parse.quote_plus(s, safe="").encode()}
    for path in logs:
        with open(path, "rb") as f:
            text = f.read()
        total += len(text)
        for s, owner in secrets.items():
            for form in forms[s]:
                at = text.find(form)
                if at >= 0:
                    line = text.count(b"\n", 0, at) + 1
                    found.append("secret of %s (%d bytes, starting %r) in %s line %d"
                                 % (owner, len(s), s[:2], os.path.basename(path), line))
                    break
    print("%d secrets, %d log files, %d bytes of log text" % (len(secrets), len(logs), total))
    if secrets and total == 0:
        print("FAIL: secrets were listed but no log text was captured")
        return 1
    for f in found:
        print("FAIL: " + f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
