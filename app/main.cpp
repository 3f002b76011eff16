// The process entry: everything happens in run().
#include "lib/run.hpp"

int main() { sealdesk::run(); }
