#!/usr/bin/python3
"""The accepting side of a GSSAPI handshake, driven line by line over standard input and output.

Usage: gss_acceptor.py spnego|ntlm|krb5

Each input line is one base64 token of the initiator. For each the acceptor answers one line:
  "TOKEN <base64>" or "TOKEN -" (no token), followed, once the handshake is complete, by
  "DONE <initiator name> <mechanism oid>"; a failure answers "ERROR <text>" and ends.
Credentials come from the environment (KRB5_KTNAME, KRB5_CONFIG for Kerberos; NTLM_USER_FILE
for NTLM), so the caller's private realm or user file is used, never the machine's.
"""
import base64
import sys

import gssapi

MECHS = {
    "spnego": "1.3.6.1.5.5.2",
    "ntlm": "1.3.6.1.4.1.311.2.2.10",
    "krb5": "1.2.840.113554.1.2.2",
}


def main():
    mech = gssapi.OID.from_int_seq(MECHS[sys.argv[1]])
    try:
        creds = gssapi.Credentials(usage="accept", mechs=[mech])
        ctx = gssapi.SecurityContext(creds=creds, usage="accept")
    except gssapi.exceptions.GSSError as e:
        print("ERROR " + str(e).replace("\n", " "), flush=True)
        return 1
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            out = ctx.step(base64.b64decode(line))
        except gssapi.exceptions.GSSError as e:
            print("ERROR " + str(e).replace("\n", " "), flush=True)
            return 1
        print("TOKEN " + (base64.b64encode(out).decode() if out else "-"), flush=True)
        if ctx.complete:
            # gss-ntlmssp's names end with a NUL byte.
            name = str(ctx.initiator_name).rstrip("\0")
            print("DONE %s %s" % (name, ctx.mech.dotted_form), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
