// Poller: the state poller thread, which queries every present board over
// and over and reopens the ones whose port was lost.
//
// One thread for the life of the process; it owns nothing and reaches the
// boards through the Commander, whose board list never changes.
#pragma once
