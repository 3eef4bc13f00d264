#!/usr/bin/python3
"""usage: smtp_sink.py HOST PORT SMTPS_PORT OUTDIR CERT KEY
Throwaway SMTP sink for tests: STARTTLS + optional implicit-TLS port, AUTH PLAIN/LOGIN, writes each message to OUTDIR/N.eml."""
import asyncio, os, signal, ssl, sys, itertools
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

host, port, sport, outdir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
cert, key = sys.argv[5], sys.argv[6]
user, pw = os.environ.get("SMTP_USER", "mailer").encode(), os.environ.get("SMTP_PASS", "mailpw").encode()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
counter = itertools.count(1)

class Sink:
    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        with open(os.path.join(outdir, f"{n:04d}.eml"), "wb") as f:
            f.write(f"X-Env-From: {envelope.mail_from}\r\nX-Env-To: {','.join(envelope.rcpt_tos)}\r\nX-Auth-User: {session.auth_data.login.decode() if session.auth_data else ''}\r\n".encode())
            f.write(envelope.original_content)
        return "250 OK stored"

def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == user and data.password == pw
    return AuthResult(success=ok, handled=False, auth_data=data)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(cert, key)
c = Controller(Sink(), hostname=host, port=port, tls_context=ctx, require_starttls=False,
               authenticator=auth, auth_required=False, auth_require_tls=True, server_hostname="localhost")
c.start()
cs = Controller(Sink(), hostname=host, port=sport, ssl_context=ctx, authenticator=auth,
                auth_require_tls=False, server_hostname="localhost")
cs.start()
print(f"smtp ready on {host}:{port} (STARTTLS) and {host}:{sport} (SMTPS)", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
c.stop(); cs.stop()
