"""Settings every black-box test shares."""

import atexit
import os
import shutil
import tempfile

# The programs the tests start keep per-user data (the local certificate authority, ACME
# state) in the user's data folder: the test session gets a data folder of its own, so that no
# test writes into the real home and no test sees what an earlier run left there.
_data_home = tempfile.mkdtemp(prefix="tarvex-test-data-")
os.environ["XDG_DATA_HOME"] = _data_home
atexit.register(shutil.rmtree, _data_home, True)
