/*
 * Decoding ahead of the host: while the host works on what a read
 * delivered, a worker thread of the reader decodes the next steps into a
 * small bounded queue, so that the host's work and the decoding overlap.
 *
 * The worker calls the library exactly as the host's thread would, one
 * step after the other, so the bytes delivered are the same. After a step
 * that ends (the end of the stream or a decoding error) it decodes nothing
 * more until the host has taken that step and asks again, as a read on the
 * host's thread would.
 *
 * A reader gets a worker only while processors are spare: counting the live
 * readers of the process and their workers, one more thread must still fit.
 * A worker whose processor has since been taken by readers opened after it
 * gives it back: it ends, and the host's thread decodes on from the steps
 * it left. Several files read at once thus use no more threads than there
 * are processors, and each of them decodes on its host's thread.
 */
#ifndef OGGVORBIS_FLT_DECODE_AHEAD_H
#define OGGVORBIS_FLT_DECODE_AHEAD_H

#include <stdint.h>

/* The worker, its queue and the locks; see decode_ahead.cpp. */
struct DecodeAhead;
struct OggReader;

/* Counts a reader in from its successful open until readerClosed. */
void readerOpened();
void readerClosed();

/* Starts a worker that decodes the reader's file step by step (decodeStep),
 * if a processor is spare and the thread can be had; null otherwise, and
 * the host's thread decodes. From a non-null return until takeStep returns
 * false or stopDecodeAhead, only the worker decodes. Owned by the reader. */
DecodeAhead *startDecodeAhead(OggReader *reader);

/* Waits for the oldest decoded step not yet released and gives its bytes
 * (0: the library ended or failed there), its samples and the link the
 * library was in once it had decoded the step; the step stays
 * the host's until releaseStep. False once the worker has ended on its own
 * and every step it decoded was taken: from there on the host's thread
 * decodes, after stopDecodeAhead. */
bool takeStep(DecodeAhead *ahead, int32_t *bytes, const unsigned char **samples, int32_t *link);
void releaseStep(DecodeAhead *ahead);

/* While held, the worker does not touch the source: for the size and
 * description queries on an open reader. */
void holdDecoder(DecodeAhead *ahead);
void releaseDecoder(DecodeAhead *ahead);

/* Stops the worker, waits for its thread to end and frees everything. */
void stopDecodeAhead(DecodeAhead *ahead);

#endif
