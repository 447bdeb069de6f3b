/*
 * RivArudazo.h: the whole of libRivArudazo.
 */
#ifndef RIVARUDAZO_H
#define RIVARUDAZO_H

#include <KovBase.h>
#include <KovBoundStreamPair.h>
#include <KovFileSetReadStream.h>
#include <KovIpcBuffer.h>
#include <KovIpcProtocol.h>
#include <KovRedisConnection.h>
#include <KovTarnConnection.h>
#include <KovTarnDatagram.h>
#include <KovTarnHeader.h>
#include <KovTarnHeaderSet.h>
#include <KovTarnPacket.h>
#include <KovTarnRecording.h>
#include <KovTarnSpecification.h>
#include <ZelData_Kov.h>
#include <ZelString_Kov.h>

#endif
