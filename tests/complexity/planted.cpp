// SPDX-License-Identifier: MIT
// A fixture of the complexity check (scripts/complexity.py): one function at
// the tool's limit of 25, which passes, and one a step above it, which fails.

// Each flat if adds 1: 25.
int AtTheLimit(int x) {
  if (x == 1)
    return 1;
  if (x == 2)
    return 2;
  if (x == 3)
    return 3;
  if (x == 4)
    return 4;
  if (x == 5)
    return 5;
  if (x == 6)
    return 6;
  if (x == 7)
    return 7;
  if (x == 8)
    return 8;
  if (x == 9)
    return 9;
  if (x == 10)
    return 10;
  if (x == 11)
    return 11;
  if (x == 12)
    return 12;
  if (x == 13)
    return 13;
  if (x == 14)
    return 14;
  if (x == 15)
    return 15;
  if (x == 16)
    return 16;
  if (x == 17)
    return 17;
  if (x == 18)
    return 18;
  if (x == 19)
    return 19;
  if (x == 20)
    return 20;
  if (x == 21)
    return 21;
  if (x == 22)
    return 22;
  if (x == 23)
    return 23;
  if (x == 24)
    return 24;
  if (x == 25)
    return 25;
  return 0;
}

// The nested loops and ifs add 6 as clang-tidy counts their nesting, and
// each conditional operator 1: 26.
int AboveTheLimit(int x) {
  int n = 0;
  for (int a = 0; a < x; ++a)
    if (a % 2 == 0)
      for (int b = 0; b < a; ++b)
        if (b % 3 == 0)
          n += b;
  n += x == 1 ? 1 : 0;
  n += x == 2 ? 2 : 0;
  n += x == 3 ? 3 : 0;
  n += x == 4 ? 4 : 0;
  n += x == 5 ? 5 : 0;
  n += x == 6 ? 6 : 0;
  n += x == 7 ? 7 : 0;
  n += x == 8 ? 8 : 0;
  n += x == 9 ? 9 : 0;
  n += x == 10 ? 10 : 0;
  n += x == 11 ? 11 : 0;
  n += x == 12 ? 12 : 0;
  n += x == 13 ? 13 : 0;
  n += x == 14 ? 14 : 0;
  n += x == 15 ? 15 : 0;
  n += x == 16 ? 16 : 0;
  n += x == 17 ? 17 : 0;
  n += x == 18 ? 18 : 0;
  n += x == 19 ? 19 : 0;
  n += x == 20 ? 20 : 0;
  return n;
}
