/* The sample camera's recorder of the audio clients send back (ONVIF backchannel): one file
 * per talk, G.711 as raw mu-law samples and AAC as ADTS frames, so that each can be played
 * back on its own (e.g. with ffplay). */
#ifndef ZMR_CAMERA_TALK_OUT_H
#define ZMR_CAMERA_TALK_OUT_H

/* Records from now on into files named after path without its extension: "<stem>-<n>.ulaw"
 * for G.711 and "<stem>-<n>.aac" for AAC, n counting the talks from 1. A talk is what one
 * client sends in one format until it pauses for more than TALK_OUT_GAP_S seconds or its RTP
 * timestamps jump (a new RTP session). Call before the server starts. 0 on success; -1 with a
 * message on standard error when path is unusable. */
int talk_out_init(const char *path);

/* The backchannel callback (zmr_recv_back_cb); does nothing before talk_out_init. Safe from
 * several receiving threads at once. Prints the name of each file it opens on standard
 * output. */
int talk_out_received(int zero, const void *client, char *payload, int size, unsigned int timestamp, int format);

/* Closes every file; call only once no receiving thread can call talk_out_received (after a
 * successful zmr_rtsp_srv_term2). */
void talk_out_close(void);

#define TALK_OUT_GAP_S 2

#endif
