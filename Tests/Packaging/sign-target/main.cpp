// A program for the signing test; what it does does not matter, only that it is linked.
#ifndef PELIO_TEST_STAMP
#define PELIO_TEST_STAMP 1
#endif

int main() { return PELIO_TEST_STAMP == 0; }
