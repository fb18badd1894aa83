# help2man fills the lines of an "Examples:" section into one paragraph; this
# keeps one example a line, as the --help shows them.
/^\.SH EXAMPLES$/,/^\.SH /{
  /^\.SH EXAMPLES$/a .nf
  /^\.SH EXAMPLES$/!{
    /^\.SH /i .fi
  }
}
$a .fi
