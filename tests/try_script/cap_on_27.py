# A mod's script as the game runs it: valid Python 2 only (the except clause and
# the print statement), it switches the cap on and presents two frames.
import Kadenzo
from kadenzo_sim import SimHost, monotonic

try:
    target_fps = int("sixty")
except ValueError, error:
    target_fps = 60

host = SimHost()
cap = Kadenzo.Kadenzo_Instance()
cap.set_target_fps(target_fps)
cap.set_hook_status(True)
started = monotonic()
host.present()  # the first frame after switching on is not held
host.present()
elapsed_s = monotonic() - started
assert host.registered() == 1
assert elapsed_s >= 1 / 60.0, elapsed_s
print "capped: two presents in %.1f ms" % (elapsed_s * 1000)
