#define _GNU_SOURCE
/* A process that changes what ps shows of it without changing its comm, one step per SIGUSR1:
 *   idt title TEXT   rewrites its argument TEXT in place ("title-000001", ...), as daemons set titles
 *   idt exec N       execs itself as "idt exec N+1": a new image under the same name
 *   idt uid UID      calls setresuid(UID, UID, UID)
 *   idt pad TEXT     writes "nginx: worker process" over its whole argument area and fills the rest
 *                    with NULs, as nginx and sshd set their titles
 *   idt euid UID     calls setresuid(-1, UID, -1): the real uid stays, the effective one changes
 *   idt thread UID   (at start) a second thread gives itself alone the effective UID with a raw
 *                    setresuid, as file servers with per-thread credentials do
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t steps;
static void step(int sig) { (void)sig; steps++; }

static void* own_credentials(void* uid) {
    /* The system call, not glibc's setresuid, which would change every thread of the process. */
    if (syscall(SYS_setresuid, -1, (uid_t)(long)uid, -1) != 0) exit(1);
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = step;
    sigaction(SIGUSR1, &sa, NULL);
    if (strcmp(argv[1], "thread") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, own_credentials, (void*)atol(argv[2])) != 0) return 1;
    }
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
        } else if (strcmp(argv[1], "pad") == 0) {
            char* end = argv[argc - 1] + strlen(argv[argc - 1]);
            memset(argv[0], 0, (size_t)(end - argv[0]));
            strcpy(argv[0], "nginx: worker process");
        } else if (strcmp(argv[1], "euid") == 0) {
            if (setresuid((uid_t)-1, (uid_t)atol(argv[2]), (uid_t)-1) != 0) return 1;
        }
    }
}
