#define _GNU_SOURCE
/* A process that changes what ps shows of it without changing its comm, one step per SIGUSR1:
 *   idt title TEXT   rewrites its argument TEXT in place ("title-000001", ...), as daemons set titles
 *   idt exec N       execs itself as "idt exec N+1": a new image under the same name
 *   idt uid UID      calls setresuid(UID, UID, UID)
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t steps;
static void step(int sig) { (void)sig; steps++; }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = step;
    sigaction(SIGUSR1, &sa, NULL);
    long n = 0;
    for (;;) {
        while (steps == 0) pause();
        steps--;
        ++n;
        if (strcmp(argv[1], "title") == 0) {
            char text[32];
            snprintf(text, sizeof text, "title-%06ld", n);
            strncpy(argv[2], text, strlen(argv[2]));
        } else if (strcmp(argv[1], "exec") == 0) {
            char next[32];
            snprintf(next, sizeof next, "%ld", atol(argv[2]) + 1);
            char* args[] = {argv[0], argv[1], next, NULL};
            execv(argv[0], args);
            return 1;
        } else if (strcmp(argv[1], "uid") == 0) {
            uid_t uid = (uid_t)atol(argv[2]);
            if (setresuid(uid, uid, uid) != 0) return 1;
        }
    }
}
