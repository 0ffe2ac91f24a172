// The parts as the API expects them: the pages between two cuts, without the excluded ones.
export function partsFrom(pageCount: number, cuts: Set<number>, excluded: Set<number>): number[][] {
  const parts: number[][] = [];
  let current: number[] = [];
  for (let p = 1; p <= pageCount; p++) {
    if (!excluded.has(p)) current.push(p);
    if (cuts.has(p) || p === pageCount) {
      if (current.length) parts.push(current);
      current = [];
    }
  }
  return parts;
}
