# The serial console of a test VM as whole lines: a kernel message printed
# into the middle of a line of ours (a busy guest) goes onto a line of its
# own, and our line is joined again from its two parts, so neither is lost
# to the checks that read the console; a line the init system's status
# display rewrote keeps only what a terminal shows. Used by tests/image/run and
# tests/system/run.
{
	line = held $0
	held = ""
	# What a terminal shows of a line that the init system's status
	# display rewrote: the part after its last carriage return, without
	# the erase-to-end-of-line sequences.
	sub(/^.*\r/, "", line)
	gsub(/\033\[K/, "", line)
	if (match(line, /.\[ *[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]\] /)) {
		held = substr(line, 1, RSTART)
		print substr(line, RSTART + 1)
		next
	}
	print line
}
END { if (held != "") print held }
