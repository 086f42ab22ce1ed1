#!/usr/bin/perl
# perl hold-quit-signals.pl <program> [arguments...]: runs the program with SIGTERM, SIGINT and SIGHUP
# blocked and none of them ignored. A blocked signal stays pending across exec: one that comes while
# the system still loads Tavolin waits until Tavolin's handler takes it, instead of ending it unsaved.
# A background job of a script starts with SIGINT ignored, which would lose such a signal altogether.
use strict;
use warnings;
use POSIX qw(sigprocmask SIG_BLOCK SIGTERM SIGINT SIGHUP);

# Blocked first: a signal that comes between the two steps then waits instead of taking its default.
sigprocmask (SIG_BLOCK, POSIX::SigSet->new (SIGTERM, SIGINT, SIGHUP)) or die "hold-quit-signals: $!\n";
$SIG{$_} = 'DEFAULT' for qw(TERM INT HUP);
exec { $ARGV[0] } @ARGV or die "hold-quit-signals: cannot start $ARGV[0]: $!\n";
