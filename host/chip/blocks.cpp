// The register blocks of the host chip. Models claim their registers on reset.
#include "AT91SAM7X256.h"

AT91S_PMC host_PMC;
AT91S_PIO host_PIOA;
AT91S_SPI host_SPI0;
AT91S_DBGU host_DBGU;
AT91S_PITC host_PITC;
AT91S_AIC host_AIC;
AT91S_RSTC host_RSTC;
AT91S_MC host_MC;
AT91S_WDTC host_WDTC;
