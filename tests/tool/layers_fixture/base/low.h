// SPDX-License-Identifier: MIT
// A fixture of the layer check: a base header that reaches up into cli.
#pragma once

#include "cli/top.h"
