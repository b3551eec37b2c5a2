// SPDX-License-Identifier: MIT
// The simulated buses' own part: a bus of simulated ECUs from the options,
// for the sim bus and the replay bus. Only the simulated buses include it
// (and with it the simulator's headers).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/options.h"
#include "buses/bus.h"
#include "simecu.h"

namespace oxeltool {

// The simulated ECU; with a service it answers in place of the built-in
// server (and offers no SimulatedPeer). name is the interface written in
// the trace.
std::unique_ptr<Bus> MakeSimBus(const Options& options, simecu::Service service,
                                const std::string& name);

// The same with a service of each ECU's own (one per pair of simEcus, or the
// one on --tx-id / --rx-id).
using ServiceFor = std::function<simecu::Service(const EcuIds&)>;
std::unique_ptr<Bus> MakeSimBus(const Options& options, const ServiceFor& service,
                                const std::string& name);

// The faults of the simulated ECU that the --ecu-* options ask for.
simecu::Faults EcuFaults(const Options& options);

} // namespace oxeltool
