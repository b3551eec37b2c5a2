// SPDX-License-Identifier: MIT
// A fixture of the layer check: a transfer that looks into the simulated ECU.
#pragma once

#include "simecu.h"
