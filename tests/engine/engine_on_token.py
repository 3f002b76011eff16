"""The signing engine on test_engine.py's SoftHSM2 token (signers "Alice Example" and "Bob Müller",
with certificates that cannot sign beside them), for tests written in other languages.

Prints one JSON line: the engine's url and key pin, the NSS folder that trusts the token's
authority (for pdfsig -nssdir) and the stand-in PIN dialog's call log. Serves until its standard
input closes, then stops the engine and removes everything it made.
Environment: ENGINE_JAR and JAVA, as test_engine.py reads them.
"""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_engine  # noqa: E402

fixture = test_engine.Fixture()
try:
    fixture.start_engine()
    print(json.dumps({"url": f"https://localhost:{fixture.port}", "pin": fixture.key,
                      "nssdir": f"sql:{fixture.dir / 'nss'}", "pin_calls": str(fixture.calls)}), flush=True)
    sys.stdin.read()
finally:
    fixture.stop()
