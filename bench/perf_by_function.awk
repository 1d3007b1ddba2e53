# Reads `perf script -F ip,sym,dso` of a run recorded with stacks (perf
# record --call-graph dwarf) and prints the share of the samples by the
# innermost function of the service (a method of a Qm class) on each stack,
# with what that function's time went on: page faults, the rest of the
# kernel, memset/memcpy, the crypto libraries, or other. The `top` variable
# sets how many rows (10 by default). bench/file_gateway.sh uses it.
function flush() {
  if (!inside) return
  n++
  if (own == "") own = "(outside the service's functions)"
  by[own]++
  kind = fault ? "page faults" : kern ? "kernel" : leaf
  part[own, kind]++
  kinds[kind] = 1
  inside = 0
}
/^$/ { flush(); next }
{
  if (!inside) { inside = 1; own = ""; leaf = ""; fault = 0; kern = 0 }
  line = $0; sub(/^[ \t]*[0-9a-f]+ /, "", line)
  dso = line; sub(/.*\(/, "", dso); sub(/\)$/, "", dso); sub(/.*\//, "", dso)
  sym = line; sub(/ \([^(]*\)$/, "", sym); sub(/\(.*/, "", sym)
  # The first frame is the leaf: kernel or not; below the kernel frames,
  # the first user frame says what the call was for.
  if (leaf == "") {
    if (dso ~ /kernel/) {
      kern = 1
      if (sym ~ /page_fault/) fault = 1
    } else {
      leaf = sym ~ /^__mem(set|move|cpy)/ ? "memset/memcpy" : dso ~ /^lib(crypto|ssl|gcrypt|tresk)/ ? "crypto" : "other"
    }
  }
  if (own == "" && dso !~ /^lib|kernel/ && sym ~ /^Qm[A-Za-z0-9_]*::/) own = sym
}
END {
  flush()
  if (n == 0) { print "no samples"; exit }
  for (f in by) {
    # Its parts, the largest first; none under half a percent.
    s = ""
    split("", done)
    for (;;) {
      best = ""
      for (k in kinds) if (!(k in done) && part[f, k] > 0 && (best == "" || part[f, k] > part[f, best])) best = k
      if (best == "" || 200 * part[f, best] < by[f]) break
      done[best] = 1
      s = s sprintf("%s %.0f%%, ", best, 100 * part[f, best] / by[f])
    }
    sub(/, $/, "", s)
    printf "%6.1f%%  %s (%s)\n", 100 * by[f] / n, f, s | "sort -rn | head -" (top ? top : 10)
  }
  close("sort -rn | head -" (top ? top : 10))
  printf "%d samples\n", n
}
