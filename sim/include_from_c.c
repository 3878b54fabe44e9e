/* Compiled as C only to show that kadenzo_sim.h, the simulated host's C interface,
   can be included from C. */
#include "kadenzo_sim.h"
