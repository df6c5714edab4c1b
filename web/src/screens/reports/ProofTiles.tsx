export type Tone = "green" | "warm" | "cream" | "gold";

// A row of four figures with their captions.
export function ProofTiles({ tiles }: { tiles: Array<[value: string | number, label: string, tone: Tone]> }) {
  return (
    <div className="report-proof-tiles">
      {tiles.map(([value, label, tone]) => (
        <div key={label} className={`card proof-tile proof-${tone}`}>
          <strong>{value}</strong>
          <span>{label}</span>
        </div>
      ))}
    </div>
  );
}
