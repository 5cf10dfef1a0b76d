/*
 * oqs.h - the part of the liboqs interface that the Qo runtime calls,
 * implemented by this layer over PQClean where no liboqs is installed.
 */
#ifndef OQS_OQS_H
#define OQS_OQS_H

#include <oqs/common.h>
#include <oqs/kem.h>
#include <oqs/sha3.h>
#include <oqs/sig.h>

#endif /* OQS_OQS_H */
