// vexasim: the simulated appliance's front end for people and for the demo.
#include <cstdio>

#include "appliance.h"

int main() {
    std::printf("vexasim: not yet\n");
    return 2;
}
