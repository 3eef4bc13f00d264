-- A small shop to try Pelmar with: customers, products, orders and their lines.
CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    city TEXT NOT NULL,
    email TEXT UNIQUE
);

CREATE TABLE products (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    price NUMERIC NOT NULL CHECK (price >= 0),
    stock INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers (id),
    placed_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('aperto', 'spedito', 'consegnato', 'annullato'))
);

CREATE TABLE order_lines (
    order_id INTEGER NOT NULL REFERENCES orders (id),
    product_id INTEGER NOT NULL REFERENCES products (id),
    quantity INTEGER NOT NULL CHECK (quantity > 0),
    PRIMARY KEY (order_id, product_id)
);

CREATE INDEX orders_by_customer ON orders (customer_id);

CREATE VIEW order_totals AS
SELECT o.id AS order_id, c.name AS customer, o.status, SUM(l.quantity * p.price) AS total
FROM orders o
JOIN customers c ON c.id = o.customer_id
JOIN order_lines l ON l.order_id = o.id
JOIN products p ON p.id = l.product_id
GROUP BY o.id, c.name, o.status;

INSERT INTO customers (id, name, city, email) VALUES
    (1, 'Giulia Rossi', 'Milano', 'giulia.rossi@example.com'),
    (2, 'Marco Bianchi', 'Torino', 'marco.bianchi@example.com'),
    (3, 'Sara Colombo', 'Bologna', 'sara.colombo@example.com'),
    (4, 'Luca Ferrari', 'Napoli', NULL),
    (5, 'Elena Ricci', 'Firenze', 'elena.ricci@example.com'),
    (6, 'Paolo Greco', 'Palermo', 'paolo.greco@example.com');

INSERT INTO products (id, name, category, price, stock) VALUES
    (1, 'Caffè in grani 1 kg', 'Dispensa', 18.90, 40),
    (2, 'Moka 3 tazze', 'Cucina', 24.50, 12),
    (3, 'Olio extravergine 750 ml', 'Dispensa', 11.20, 65),
    (4, 'Tagliere in ulivo', 'Cucina', 32.00, 7),
    (5, 'Pasta di Gragnano 500 g', 'Dispensa', 2.80, 120),
    (6, 'Grembiule in lino', 'Casa', 19.00, 0),
    (7, 'Tovaglia 150×200', 'Casa', 45.00, 5),
    (8, 'Aceto balsamico 250 ml', 'Dispensa', 14.60, 30);

INSERT INTO orders (id, customer_id, placed_at, status) VALUES
    (1, 1, '2026-01-12 09:31:00', 'consegnato'),
    (2, 2, '2026-01-15 18:02:00', 'consegnato'),
    (3, 1, '2026-02-03 11:47:00', 'spedito'),
    (4, 3, '2026-02-04 20:15:00', 'aperto'),
    (5, 5, '2026-02-05 08:05:00', 'annullato'),
    (6, 6, '2026-02-06 13:40:00', 'aperto');

INSERT INTO order_lines (order_id, product_id, quantity) VALUES
    (1, 1, 2), (1, 2, 1),
    (2, 3, 3), (2, 5, 10),
    (3, 4, 1), (3, 8, 2),
    (4, 7, 1), (4, 1, 1), (4, 5, 4),
    (5, 6, 1),
    (6, 3, 2), (6, 8, 1);
