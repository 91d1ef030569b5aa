"""The WebKit rendering and script-engine settings the program gives itself (prepare_environment
in src/lib/lib.cpp), for the floors of the benchmarks, so that both run their pages the same way."""
import glob
import os


def program_rendering(env):
    """Where GL is software only (no render node, or LIBGL_ALWAYS_SOFTWARE set), the program's
    pages are painted on the CPU without the compositor; `env` gets the same variables unless
    they are set."""
    forced = env.get("LIBGL_ALWAYS_SOFTWARE", "")
    if (forced and forced != "0") or not glob.glob("/dev/dri/renderD*"):
        env.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    env.setdefault("LP_NUM_THREADS", "2")
    env.setdefault("JSC_thresholdForJITAfterWarmUp", "100")
    env.setdefault("JSC_thresholdForJITSoon", "20")
    return env
