#!/bin/sh
# SPDX-License-Identifier: MIT
# The tool's UDS facts with two planted faults, for the agreement check's own
# test: SecuredDataTransmission (0x84) given a sub-function, NRC 0x31 renamed.
# Usage: uds_names_planted.sh UDS_NAMES_DUMP
"$1" | sed -e 's/^service 84 SecuredDataTransmission 0$/service 84 SecuredDataTransmission 1/' \
  -e 's/^nrc 31 requestOutOfRange$/nrc 31 outOfRange/'
