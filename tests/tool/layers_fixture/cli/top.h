// SPDX-License-Identifier: MIT
// A fixture of the layer check: cli may include base, which closes a circle.
#pragma once

#include "base/low.h"
