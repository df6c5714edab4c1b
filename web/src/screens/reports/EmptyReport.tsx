export function EmptyReport({ title, body }: { title: string; body?: string }) {
  return (
    <div className="empty-report">
      <strong>{title}</strong>
      {body && <p>{body}</p>}
    </div>
  );
}
