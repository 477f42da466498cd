"""OpenMP threads that wait for work sleep instead of spinning, unless the
user chose a policy (OMP_WAIT_POLICY; GOMP_SPINCOUNT overrides either).

GNU OpenMP reads its wait policy once, when it is loaded: the package imports
this module before any module of its own loads a native module. By default
its idle threads spin for milliseconds after every parallel region; when
other processes keep the cores busy, the spinning takes a core from them and
the spinner is then scheduled late for the next region (measured on two busy
cores: 0.3 ms of work on two threads took 24 ms by default, 0.9 ms passive).
A thread that sleeps costs a call only its wake-up, once per call. The
setting changes how threads wait, not how many there are nor what they compute.
"""

import os

os.environ.setdefault("OMP_WAIT_POLICY", "passive")
