# SPDX-License-Identifier: MIT
"""The examples in the package's docstrings run as written."""

import doctest
import importlib

import pytest

MODULES = ["oxel", "oxel.native", "oxel.tester", "oxel.client", "oxel.functional", "oxel.sim",
           "oxel.dtc"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
