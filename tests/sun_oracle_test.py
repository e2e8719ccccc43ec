#!/usr/bin/env python3
"""Compares the server's sunrise and sunset with Debian's astral, an
independent implementation (NOAA's formulas): at the equator, 60 degrees
north, a mid latitude, the southern hemisphere and inside the Arctic circle,
each in its own time zone, on dates of both solstices (and at the equator the
equinoxes too). Times must agree within MARGIN seconds; on dates of polar day
or night both must find no event, and ours must name the right one.

    sun_oracle_test.py [--emulator "CMD ARGS"] PATH/TO/sun_times

astral takes the sun's declination at 0h UT of the date for the whole day.
Near the equinoxes the declination moves by 0.4 degrees a day, which away
from the equator moves astral's sunset by a minute or two; near the solstices
it hardly moves, so those are the dates compared there. The clock change of
Europe/Berlin is in SunTimes_test.cpp.
"""
import argparse
import datetime
import os
import shlex
import subprocess
import sys
import zoneinfo

import astral

MARGIN = 60  # seconds
DEADLINE = 60  # seconds for the server's answers, a bound under any load

SOLSTICES = [(2026, 6, 21), (2026, 12, 21), (2027, 6, 21), (2027, 12, 22)]
EQUINOXES = [(2026, 3, 20), (2026, 9, 23)]

# (name, latitude, longitude as the server reads them, zone, dates)
PLACES = [
    ("0 N 0 E", "0", "0", "UTC", SOLSTICES + EQUINOXES),
    ("Quito", "-0.18", "-78.47", "America/Guayaquil", SOLSTICES + EQUINOXES),
    ("Helsinki", "60.17", "24.94", "Europe/Helsinki", SOLSTICES),
    ("Berlin", "52.52", "13.405", "Europe/Berlin", SOLSTICES),
    ("Cape Town", "-33.92", "18.42", "Africa/Johannesburg", SOLSTICES),
    # Midnight sun and polar night: no event either side.
    ("Tromso", "69.65", "18.96", "Europe/Oslo", [(2026, 6, 25), (2026, 12, 15), (2027, 6, 21), (2027, 12, 22)]),
]


def ours(program, zone, latitude, longitude, dates):
    """Per date a pair (sunrise, sunset), each seconds or 'polar-day'/'polar-night'."""
    text = "".join("%s %s %d %d %d\n" % (latitude, longitude, *date) for date in dates)
    done = subprocess.run(
        program, input=text, capture_output=True, text=True, env=dict(os.environ, TZ=zone), timeout=DEADLINE
    )
    if done.returncode != 0:
        sys.exit("sun_times failed (%d): %s" % (done.returncode, done.stderr))
    lines = done.stdout.split("\n")[:-1]
    if len(lines) != len(dates):
        sys.exit("sun_times answered %d of %d requests" % (len(lines), len(dates)))
    return [tuple(v if v.startswith("polar") else int(v) for v in line.split()) for line in lines]


def theirs(event, latitude, longitude, zone, date):
    """astral's event whose local date is date, in seconds, or None."""
    sun = astral.Astral()
    compute = sun.sunrise_utc if event == "sunrise" else sun.sunset_utc
    tz = zoneinfo.ZoneInfo(zone)
    day = datetime.date(*date)
    found = None
    # astral answers per UTC date; the local date can be the one before or after.
    for shift in (-1, 0, 1):
        try:
            at = compute(day + datetime.timedelta(days=shift), latitude, longitude)
        except astral.AstralError:  # the sun does not cross the horizon that day
            continue
        if at.astimezone(tz).date() == day:
            found = int(at.timestamp())
    return found


def sun_is_up_at_noon(latitude, longitude, zone, date):
    noon = datetime.datetime(*date, 12, tzinfo=zoneinfo.ZoneInfo(zone))
    return astral.Astral().solar_elevation(noon, latitude, longitude) > 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("program")
    args = parser.parse_args()
    program = shlex.split(args.emulator) + [args.program]

    failures = []
    compared = 0
    for name, latitude_text, longitude_text, zone, dates in PLACES:
        latitude, longitude = float(latitude_text), float(longitude_text)
        answers = ours(program, zone, latitude_text, longitude_text, dates)
        for date, answer in zip(dates, answers):
            for event, got in zip(("sunrise", "sunset"), answer):
                want = theirs(event, latitude, longitude, zone, date)
                where = "%s %04d-%02d-%02d %s" % (name, *date, event)
                compared += 1
                if want is None:
                    expected = "polar-day" if sun_is_up_at_noon(latitude, longitude, zone, date) else "polar-night"
                    if got != expected:
                        failures.append("%s: ours %s, astral finds none (%s)" % (where, got, expected))
                elif isinstance(got, str):
                    failures.append("%s: ours %s, astral %d" % (where, got, want))
                elif abs(got - want) > MARGIN:
                    tz = zoneinfo.ZoneInfo(zone)
                    failures.append(
                        "%s: ours %s, astral %s (%+d s)"
                        % (
                            where,
                            datetime.datetime.fromtimestamp(got, tz).isoformat(),
                            datetime.datetime.fromtimestamp(want, tz).isoformat(),
                            got - want,
                        )
                    )
    for failure in failures:
        print(failure)
    print("compared %d events, %d differ" % (compared, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
