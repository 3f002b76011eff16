// The process entry: everything happens in run().
#include "root/run.hpp"

int main() { sealdesk::run(); }
