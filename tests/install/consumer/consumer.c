/* Runs a 10 ms timer on the polling loop for three firings. */
#include <koinput/kopoll.h>
#include <koinput/kotimer.h>
#include <stdio.h>

enum { USER = 7, FIRINGS = 3 };

static int fired;
static int wrong_user;

static int on_timer(int user) {
  if (user != USER) {
    wrong_user = 1;
  }
  ++fired;
  return 1;
}

static int on_close(int user) {
  (void)user;
  return 1;
}

int main(void) {
  /* The period is in microseconds: 10000 gives the 10 ms. */
  int timer = kotimer_start(USER, 10000, on_timer, on_close, kopoll_register_handle);
  if (timer < 0) {
    fprintf(stderr, "consumer: kotimer_start returned %d\n", timer);
    return 1;
  }
  /* A wrong user value ends the loop too, so that it is reported without waiting for the remaining
     firings. */
  while (fired < FIRINGS && !wrong_user) {
    kopoll();
  }
  if (wrong_user) {
    fputs("consumer: the timer callback got another user value\n", stderr);
    return 1;
  }
  /* The || evaluates left to right: the first call closes the timer, the second must find its id
     gone. */
  if (kotimer_close(timer) != 1 || kotimer_close(timer) != -1) {
    fputs("consumer: kotimer_close does not return 1 then -1\n", stderr);
    return 1;
  }
  printf("consumer: timer %d fired %d times\n", timer, fired);
  return 0;
}
