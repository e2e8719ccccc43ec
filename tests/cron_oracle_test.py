#!/usr/bin/env python3
"""Compares the server's cron reader with Debian's croniter, an independent
implementation: the next runs of hand-picked and random expressions from
instants across the year, in UTC, Europe/Berlin and America/New_York.

    cron_oracle_test.py [--emulator "CMD ARGS"] PATH/TO/cron_next

Where the two read cron differently on purpose, the cases stay out of here
and are in CronExpression_test.cpp's tables instead:
  * croniter keeps the offset of its start across a change of the clock, so
    in the zones with daylight saving each sequence is compared only up to
    the zone's next change after its start;
  * croniter lets either day field match whenever neither is exactly `*`,
    where cron (and the server) wants both as soon as one starts with `*`
    (`*/2`), and croniter takes a field that names every value (`0-6`) for
    `*`; so random day fields never pair such a field with a restricted
    other one.
"""
import argparse
import bisect
import datetime
import os
import random
import shlex
import subprocess
import sys
import time
import zoneinfo

from croniter import croniter

ZONES = ["UTC", "Europe/Berlin", "America/New_York"]
RUNS = 8  # next runs compared per expression and start
RANDOM_EXPRESSIONS = 400
DEADLINE = 120  # seconds for the whole comparison, a bound under any load

HAND_PICKED = [
    "* * * * *",
    "*/15 * * * *",
    "5/20 * * * *",
    "0-10/5,30 * * * *",
    "0 */6 * * *",
    "30 2 * * *",
    "0 9 * * MON-FRI",
    "0 9 * * mon-sun",
    "0 8 * * 7",
    "0 8 * * 5-7",
    "0 8 * * 1/2",
    "0 0 13 * FRI",
    "0 0 1 * *",
    "0 0 31 * *",
    "59 23 28-31 * *",
    "0 12 29 2 *",
    "0 0 1 JAN,jul *",
    "15 10 * 2-11/3 *",
    "0 0 1-10/3 */2 *",
    "0 0 */2 * *",
    "0 0 * * */2",
]

STARTS = [
    (2026, 1, 15, 10, 7, 30),
    (2026, 4, 10, 23, 59, 59),
    (2026, 7, 1, 0, 0, 0),
    (2026, 11, 20, 12, 30, 0),
    (2027, 12, 31, 23, 50, 0),
    (2028, 2, 27, 6, 0, 0),
]


def random_field(rng, low, high, names=None, name_base=0):
    """One field in every form cron takes, values within low..high."""

    def value(allow_name=True):
        number = rng.randint(low, high)
        if names and allow_name and rng.random() < 0.3 and number - name_base < len(names):
            name = names[number - name_base]
            return rng.choice([name, name.lower(), name.capitalize()])
        return str(number)

    def span():
        a, b = sorted((rng.randint(low, high), rng.randint(low, high)))
        return "%d-%d" % (a, b)

    def step():
        return rng.randint(1, max(1, (high - low) // 2))

    form = rng.randrange(8)
    if form == 0:
        return "*"
    if form == 1:
        return value()
    if form == 2:
        return span()
    if form == 3:
        return "*/%d" % step()
    if form == 4:
        return "%s/%d" % (span(), step())
    if form == 5:
        return "%d/%d" % (rng.randint(low, high), step())
    elements = [rng.choice([value(), span(), "%s/%d" % (span(), step())]) for _ in range(rng.randint(2, 4))]
    return ",".join(elements)


def random_expression(rng):
    months = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
    days = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"]
    minute = random_field(rng, 0, 59)
    hour = random_field(rng, 0, 23)
    month_day = random_field(rng, 1, 31)
    month = random_field(rng, 1, 12, months, 1)
    weekday = random_field(rng, 0, 7, days, 0)
    # Day fields that read differently; see the note at the top.
    expanded = croniter(" ".join([minute, hour, month_day, month, weekday])).expanded
    if month_day != "*" and weekday != "*":
        if month_day.startswith("*") or expanded[2] == ["*"]:
            month_day = "*"
        elif weekday.startswith("*") or expanded[4] == ["*"]:
            weekday = "*"
    return " ".join([minute, hour, month_day, month, weekday])


def clock_changes(zone):
    """The instants at which the zone's offset changes, 2025 to 2037."""
    tz = zoneinfo.ZoneInfo(zone)
    changes = []
    t = int(datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    end = int(datetime.datetime(2037, 1, 1, tzinfo=datetime.timezone.utc).timestamp())

    def offset(instant):
        return datetime.datetime.fromtimestamp(instant, tz).utcoffset()

    day = 86400
    while t < end:
        if offset(t) != offset(t + day):
            low, high = t, t + day
            while high - low > 1:
                middle = (low + high) // 2
                if offset(middle) == offset(low):
                    low = middle
                else:
                    high = middle
            changes.append(high)
        t += day
    return changes


def ours(program, zone, requests):
    """The server's answers: per request a list of instants, or a refusal."""
    env = dict(os.environ, TZ=zone)
    text = "".join("%d %d %s\n" % (start, RUNS, expression) for expression, start in requests)
    done = subprocess.run(program, input=text, capture_output=True, text=True, env=env, timeout=DEADLINE)
    if done.returncode != 0:
        sys.exit("cron_next failed (%d): %s" % (done.returncode, done.stderr))
    lines = done.stdout.split("\n")[:-1]
    if len(lines) != len(requests):
        sys.exit("cron_next answered %d of %d requests" % (len(lines), len(requests)))
    return [line if line.startswith("refused") else [int(v) for v in line.split()] for line in lines]


def theirs(expression, start, zone):
    tz = zoneinfo.ZoneInfo(zone)
    runs = croniter(expression, datetime.datetime.fromtimestamp(start, tz))
    return [int(runs.get_next(float)) for _ in range(RUNS)]


def shown(instants, zone):
    tz = zoneinfo.ZoneInfo(zone)
    return [datetime.datetime.fromtimestamp(t, tz).strftime("%Y-%m-%d %H:%M %z") for t in instants]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("program")
    args = parser.parse_args()
    program = shlex.split(args.emulator) + [args.program]
    began = time.monotonic()

    rng = random.Random(20261218)
    expressions = HAND_PICKED + [random_expression(rng) for _ in range(RANDOM_EXPRESSIONS)]
    failures = []
    compared = 0
    for zone in ZONES:
        tz = zoneinfo.ZoneInfo(zone)
        changes = clock_changes(zone)
        starts = [int(datetime.datetime(*s, tzinfo=tz).timestamp()) for s in STARTS]
        requests = [(expression, start) for expression in expressions for start in starts]
        answers = ours(program, zone, requests)
        for (expression, start), answer in zip(requests, answers):
            if time.monotonic() - began > DEADLINE:
                sys.exit("comparison ran out of time after %d sequences" % compared)
            if isinstance(answer, str):
                failures.append("%s: %r %s" % (zone, expression, answer))
                continue
            try:
                expected = theirs(expression, start, zone)
            except Exception:  # croniter found no run within its own span
                continue
            # Compared up to the zone's next clock change after the start.
            index = bisect.bisect_right(changes, start)
            limit = changes[index] if index < len(changes) else float("inf")
            got = [t for t in answer if t < limit]
            want = [t for t in expected if t < limit]
            if len(answer) < RUNS and limit == float("inf"):
                want = want[: len(answer)]  # our search span may end before croniter's
            compared += 1
            if got != want:
                failures.append(
                    "%s: %r after %s:\n  ours     %s\n  croniter %s"
                    % (zone, expression, shown([start], zone)[0], shown(got, zone), shown(want, zone))
                )
    for failure in failures[:200]:
        print(failure)
    print("compared %d sequences of up to %d runs, %d differ" % (compared, RUNS, len(failures)))
    # The comparison must have compared a real share of what it asked.
    if compared < len(expressions) * len(STARTS):
        print("too few sequences compared")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
