// Voice-activity detection on the Silero model: the model step, the thresholded detector and the
// smoothing wrapper.
#pragma once

#include "murvel/detector.h"
#include "murvel/session.h"
#include "murvel/vad.h"
