// A Ferrand node of the media configuration.
#include "pbba/platform/ZNFRCFerrand.h"

ZNFRCFerrand::ZNFRCFerrand() : ZNFRCObject(ZNFRC_NODE_FERRAND) {}
