"""The game's own script for embedded_game: run in __main__ of the embedded
Python 2.7, as a game runs its scripts. It keeps its cap in a module global, as
a mod script does, and decides every change; the host calls tick() between
frames and asks for the next change once it has measured the current one."""

import Kadenzo

cap = Kadenzo.Kadenzo_Instance()
if not (cap.set_target_fps(60) and cap.set_hook_status(True)):
    raise RuntimeError("the cap did not switch on")

# Each change in turn: (the phase it starts, the call that starts it).
_CHANGES = [
    ("30", lambda: cap.set_target_fps(30)),
    ("off", lambda: cap.set_hook_status(False)),
    ("on-again", lambda: cap.set_hook_status(True)),
]
_phase = "60"


def tick(advance):
    """Once per frame. With `advance` true, makes the next change. Returns the
    phase in force."""
    global _phase
    if advance and _CHANGES:
        phase, change = _CHANGES.pop(0)
        if change() is not True:
            raise RuntimeError("the change to %s reported failure" % phase)
        _phase = phase
    return _phase
